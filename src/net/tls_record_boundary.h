// Where a stream of TLS records stands, so that an end of the transport can be told apart:
// between records it is an end (many servers close without close_notify); inside one, the
// data was cut short. Private to net/.
#pragma once

#include <cstddef>
#include <string_view>

namespace torvak {

class TlsRecordBoundary {
 public:
  // Follows the bytes received, in order.
  void consume(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
      if (bodyLeft_ > 0) {
        std::size_t taken = bytes.size() - i < bodyLeft_ ? bytes.size() - i : bodyLeft_;
        bodyLeft_ -= taken;
        i += taken;
        continue;
      }
      header_[headerRead_++] = static_cast<unsigned char>(bytes[i++]);
      if (headerRead_ == kHeaderSize) {
        // RFC 8446 5.1: type (1), legacy version (2), length (2).
        bodyLeft_ = static_cast<std::size_t>(header_[3]) << 8 | header_[4];
        headerRead_ = 0;
      }
    }
  }

  bool atBoundary() const { return headerRead_ == 0 && bodyLeft_ == 0; }

 private:
  static constexpr std::size_t kHeaderSize = 5;
  unsigned char header_[kHeaderSize] = {};
  std::size_t headerRead_ = 0;
  std::size_t bodyLeft_ = 0;
};

}  // namespace torvak
