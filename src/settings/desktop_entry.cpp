#include "settings/desktop_entry.h"

#include "common/app_info.h"
#include "common/utf.h"

namespace torvak {

namespace {

bool isValidUtf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    Utf8Step step = decodeUtf8(text, pos);
    if (!step.valid) return false;
    pos += step.length;
  }
  return true;
}

// Exec quoting: inside double quotes these four keep their meaning only after a backslash.
// A % starts a field code anywhere in the line, quoted or not.
std::string quotedArgument(std::string_view argument) {
  std::string out = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

// The escapes of a key-file string, for the characters it cannot hold as they are.
const char* keyFileEscape(char c) {
  switch (c) {
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\t':
      return "\\t";
    case '\r':
      return "\\r";
    default:
      return nullptr;
  }
}

// The key-file layer, which readers undo before they split the Exec line into arguments. Other
// control characters have no escape.
std::optional<std::string> keyFileString(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (const char* escape = keyFileEscape(c)) {
      out += escape;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return std::nullopt;
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

std::optional<std::string> desktopExecValue(std::string_view executable) {
  if (!isValidUtf8(executable)) return std::nullopt;
  return keyFileString(quotedArgument(executable));
}

std::optional<std::string> autostartEntryFor(std::string_view executable) {
  std::optional<std::string> exec = desktopExecValue(executable);
  if (!exec) return std::nullopt;
  return "[Desktop Entry]\nType=Application\nName=" + std::string(AppName) + "\nExec=" + *exec +
         "\n";
}

bool desktopEntryHasExec(std::string_view text) {
  bool inMainGroup = false;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = trimBlanks(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      inMainGroup = line == "[Desktop Entry]";
      continue;
    }
    std::size_t equals = line.find('=');
    if (inMainGroup && equals != std::string_view::npos &&
        trimBlanks(line.substr(0, equals)) == "Exec") {
      return true;
    }
  }
  return false;
}

}  // namespace torvak
