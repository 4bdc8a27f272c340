#include "settings/desktop_entry.h"

#include "common/app_info.h"
#include "common/utf.h"

namespace torvak {

namespace {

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

// The raw value of the first Exec key in the [Desktop Entry] group.
std::optional<std::string_view> execValue(std::string_view text) {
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
      return trimBlanks(line.substr(equals + 1));
    }
  }
  return std::nullopt;
}

// The character a key-file escape stands for, the inverse of keyFileEscape.
char keyFileUnescaped(char c) {
  switch (c) {
    case 's':
      return ' ';
    case 'n':
      return '\n';
    case 't':
      return '\t';
    case 'r':
      return '\r';
    default:
      return c;  // "\\" and an unknown escape: the character itself
  }
}

std::string undoKeyFileEscapes(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    bool escaped = value[i] == '\\' && i + 1 < value.size();
    out += escaped ? keyFileUnescaped(value[++i]) : value[i];
  }
  return out;
}

// Quoted: up to the closing quote, a backslash keeping the next character as it is; unquoted:
// up to the first blank. A "%%" field code is a plain "%" either way.
std::string firstExecArgument(std::string_view exec) {
  while (!exec.empty() && exec.front() == ' ') exec.remove_prefix(1);
  bool quoted = !exec.empty() && exec.front() == '"';
  std::string argument;
  for (std::size_t i = quoted ? 1 : 0; i < exec.size(); ++i) {
    char c = exec[i];
    if (quoted ? c == '"' : c == ' ') break;
    if (quoted && c == '\\' && i + 1 < exec.size()) c = exec[++i];
    if (c == '%' && i + 1 < exec.size() && exec[i + 1] == '%') ++i;
    argument += c;
  }
  return argument;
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
  return execValue(text).has_value();
}

std::optional<std::string> desktopExecProgram(std::string_view text) {
  std::optional<std::string_view> value = execValue(text);
  if (!value) return std::nullopt;
  std::string program = firstExecArgument(undoKeyFileEscapes(*value));
  if (program.empty()) return std::nullopt;
  return program;
}

}  // namespace torvak
