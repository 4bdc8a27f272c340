/*
 * Turns UTF-16 text into UTF-8, builds each report line completely in memory and then hands it to
 * writeAll. Complaints take the same path to standard error, but as plain text without JSON
 * escaping.
 */
#include "output.h"

#include <cstdio>

namespace uidriver {

void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (byte < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  out += '"';
}

bool writeAll(HANDLE out, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
      return false;
    }
    // A write may take only part of the bytes; the loop offers the remainder again.
    bytes.remove_prefix(written);
  }
  return true;
}

std::string toUtf8(std::wstring_view text) {
  // WideCharToMultiByte treats a length of 0 as an error, so empty text never reaches it.
  if (text.empty()) return {};
  // This call only measures; with an explicit length no terminator is counted or written.
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                 nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

bool writeBoxLine(HANDLE out, const BoxContent& box) {
  std::string line = "{\"title\": ";
  appendJsonString(line, toUtf8(box.title));
  line += ", \"text\": ";
  appendJsonString(line, toUtf8(box.text));
  line += "}\n";
  return writeAll(out, line);
}

bool writeJsonLine(HANDLE out, std::string_view name, std::wstring_view value) {
  std::string line = "{";
  appendJsonString(line, name);
  line += ": ";
  appendJsonString(line, toUtf8(value));
  line += "}\n";
  return writeAll(out, line);
}

void complain(std::wstring_view message) {
  std::string line = "uidriver: " + toUtf8(message) + "\n";
  writeAll(GetStdHandle(STD_ERROR_HANDLE), line);
}

}  // namespace uidriver
