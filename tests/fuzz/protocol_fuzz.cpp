// Fuzz target of the protocol reader: any bytes go through both reading stages, for every kind.
// Nothing may crash, stage two may only succeed where stage one does and agree on the kind, and
// every record read, even in part, must read back the same once written.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "link/protocol.h"

namespace {

using namespace torvak;

[[noreturn]] void fail(const char* what, std::string_view written) {
  std::fprintf(stderr, "protocol_fuzz: %s\nwritten: %.*s\n", what, static_cast<int>(written.size()),
               written.data());
  std::abort();
}

void checkKind(const MessageType& kind) {
  std::string written = writeMessage(PingMessage{.Type = kind});
  Result<MessageType> again = readMessageType(written);
  if (!again.ok() || again.value() != kind) fail("a written kind reads back differently", written);
}

template <typename Record>
void checkRecord(const Decoded<Record>& decoded, const Result<MessageType>& kind,
                 Decoded<Record> (*read)(std::string_view)) {
  std::string written = writeMessage(decoded.record);
  if (decoded.ok() && !(kind.ok() && kind.value() == decoded.record.Type)) {
    fail("stage two read what stage one did not", written);
  }
  Decoded<Record> again = read(written);
  if (!again.ok() || !(again.record == decoded.record)) {
    fail("a written record reads back differently", written);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Result<MessageType> kind = readMessageType(bytes);
  if (kind.ok()) checkKind(kind.value());
  checkRecord(readAuthOKMessage(bytes), kind, readAuthOKMessage);
  checkRecord(readAuthErrorMessage(bytes), kind, readAuthErrorMessage);
  checkRecord(readSendMessage(bytes), kind, readSendMessage);
  checkRecord(readTestMessage(bytes), kind, readTestMessage);
  return 0;
}
