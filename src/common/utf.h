// UTF-8 is the agent's text everywhere; UTF-16 only at Windows calls.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace torvak {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// One step of UTF-8 decoding at `pos`. An invalid or truncated sequence, an overlong form, a
// surrogate or a value above U+10FFFF decodes as one invalid byte (length 1).
struct Utf8Step {
  char32_t codePoint;
  std::size_t length;
  bool valid;
};
Utf8Step decodeUtf8(std::string_view text, std::size_t pos);

// True when every byte is part of valid UTF-8 (as decodeUtf8 decides).
bool isValidUtf8(std::string_view text);

void appendUtf8(std::string& out, char32_t codePoint);
// The same written at `out`, which has room for 4 bytes; returns the end of what it wrote.
char* putUtf8(char* out, char32_t codePoint);

// Every byte that is not part of valid UTF-8 becomes U+FFFD.
std::u16string utf8ToUtf16(std::string_view text);
// Every unpaired surrogate becomes U+FFFD.
std::string utf16ToUtf8(std::u16string_view text);

// A newly allocated, NUL-terminated UTF-16 copy for a Windows call, or null when the text holds a
// NUL character (which such a call could not see past).
std::unique_ptr<char16_t[]> utf16PtrFromString(std::string_view text);

// The first `limit` characters of `text`, and "…" when there were more; never cut inside a
// character, and a byte that is not UTF-8 counts as one.
std::string cutCharacters(std::string_view text, std::size_t limit);

// White space as Unicode defines it (tab, line ends, no-break space, the Z space separators...)
// removed from both ends.
std::string trimSpace(std::string_view text);

}  // namespace torvak

#ifdef _WIN32
namespace torvak {
// wchar_t is UTF-16 on Windows.
inline const wchar_t* asWide(const std::unique_ptr<char16_t[]>& text) {
  return reinterpret_cast<const wchar_t*>(text.get());
}
inline std::wstring toWide(std::string_view text) {
  std::u16string utf16 = utf8ToUtf16(text);
  return std::wstring(utf16.begin(), utf16.end());
}
inline std::string fromWide(std::wstring_view text) {
  return utf16ToUtf8(
      std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}
}  // namespace torvak
#endif
