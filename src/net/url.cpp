/*
 * Splits a URL into scheme, host, port and request target, and builds the Host header value back
 * from them. The scheme must be stored before the authority is parsed, because the default port is
 * looked up from it. What follows the authority becomes the target, checked but not decoded.
 */
#include "net/url.h"

#include <charconv>

#include "common/ascii.h"

namespace torvak {

namespace {

uint16_t defaultPort(std::string_view scheme) {
  return (scheme == "https" || scheme == "wss") ? 443 : 80;
}

Error urlError(std::string_view text, std::string_view why) {
  return Error{ErrorKind::Parse, "parse \"" + std::string(text) + "\": " + std::string(why)};
}

// Parses into a type wider than the port, so 65536 is refused instead of wrapping to 0. The `end`
// check refuses trailing text such as "80x"; `port` changes only on success.
bool parsePort(std::string_view digits, uint16_t& port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value == 0 || value > 65535) {
    return false;
  }
  port = static_cast<uint16_t>(value);
  return true;
}

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool isV6Char(char c) {
  return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' ||
         c == '.';
}

bool allOf(std::string_view text, bool (*accepted)(char)) {
  for (char c : text) {
    if (!accepted(c)) return false;
  }
  return true;
}

// "host", "host:port", "[v6]" or "[v6]:port"
bool parseAuthority(std::string_view authority, Url& url) {
  std::string_view portText;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    url.host = std::string(authority.substr(1, close - 1));
    if (!allOf(url.host, isV6Char) || url.host.find(':') == std::string::npos) return false;
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return false;
    portText = rest.empty() ? rest : rest.substr(1);
    if (!rest.empty() && portText.empty()) return false;
  } else {
    std::size_t colon = authority.find(':');
    // Without a colon, npos takes the whole text. A bare "::1" leaves the host empty and fails
    // below.
    url.host = std::string(authority.substr(0, colon));
    if (!allOf(url.host, isNameChar)) return false;
    if (colon != std::string_view::npos) {
      portText = authority.substr(colon + 1);
      if (portText.empty()) return false;
    }
  }
  if (url.host.empty()) return false;
  // Set first, so that a URL without a port keeps the default.
  url.port = defaultPort(url.scheme);
  return portText.empty() || parsePort(portText, url.port);
}

}  // namespace

std::string Url::hostHeader() const {
  // Built by appending: g++ 12 at -O3 warns falsely (-Wrestrict) about "[" + host + "]".
  std::string header;
  // Only a bracketed literal can have put a colon in a parsed host. "::1" with https and port 8443
  // gives "[::1]:8443".
  bool literal = host.find(':') != std::string::npos;
  if (literal) header += '[';
  header += host;
  if (literal) header += ']';
  if (port != defaultPort(scheme)) header.append(":").append(std::to_string(port));
  return header;
}

Result<Url> parseUrl(std::string_view text) {
  std::size_t schemeEnd = text.find("://");
  if (schemeEnd == std::string_view::npos) return urlError(text, "missing scheme");
  Url url;
  url.scheme = lowerAscii(text.substr(0, schemeEnd));
  if (url.scheme != "http" && url.scheme != "https" && url.scheme != "ws" && url.scheme != "wss") {
    return urlError(text, "unsupported scheme");
  }
  std::string_view rest = text.substr(schemeEnd + 3);
  std::size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  if (authority.find('@') != std::string_view::npos) {
    return urlError(text, "user information is not allowed");
  }
  if (!parseAuthority(authority, url)) return urlError(text, "invalid host or port");
  std::string_view target =
      authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  target = target.substr(0, target.find('#'));
  // "?q=1" becomes "/?q=1", and a lone "#top", its fragment already cut, becomes "/".
  if (target.empty() || target.front() != '/') url.target.push_back('/');
  url.target += target;
  // A space or line break would split the request line. The cast lets bytes from 0x80 up pass
  // where char is signed.
  for (char c : url.target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
      return urlError(text, "invalid character in path");
  }
  return url;
}

}  // namespace torvak
