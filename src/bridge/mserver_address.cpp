/*
 * Builds the request URL from the configured host and port, and returns a Parse error instead when
 * either fails its check. A host with a colon, made up of address characters, is put in brackets;
 * any other must pass the label check, which leaves no room for '/', '@', '?' or '#'.
 */
#include "bridge/mserver_address.h"

#include <algorithm>

namespace torvak {

namespace {

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// RFC 1123 labels: letters, digits and inner hyphens, 1-63 characters; at most 253 in all.
// (Underscores are allowed too: Windows machine names carry them.)
bool isDnsName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  if (host.back() == '.') host.remove_suffix(1);
  std::size_t start = 0;
  // The <= makes an empty last label visible: "a.." loses one dot above, then start = 2 equals the
  // size of "a." and the empty label is refused.
  while (start <= host.size()) {
    std::size_t end = std::min(host.find('.', start), host.size());
    std::string_view label = host.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label) {
      if (!isAlnum(c) && c != '-' && c != '_') return false;
    }
    start = end + 1;
  }
  return true;
}

bool isIPv6Literal(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
           c == '.';
  });
}

}  // namespace

Result<std::string> mServerUrl(const MServerConfig& mserver, std::string_view path) {
  if (mserver.Port < 1 || mserver.Port > 65535) {
    return Error{ErrorKind::Parse, "invalid port " + std::to_string(mserver.Port)};
  }
  std::string host;
  if (isIPv6Literal(mserver.Host)) {
    host = "[" + mserver.Host + "]";
  } else if (isDnsName(mserver.Host)) {
    host = mserver.Host;  // IPv4 literals are names of digits and dots here
  } else {
    return Error{ErrorKind::Parse, "invalid host \"" + mserver.Host + "\""};
  }
  std::string scheme = mserver.UseHTTPS ? "https" : "http";
  return scheme + "://" + host + ":" + std::to_string(mserver.Port) + std::string(path);
}

}  // namespace torvak
