// Fuzz target of the protocol reader: any bytes go through both reading stages, for every kind,
// and through the reading of both at once, of a view and in place. Nothing may crash, stage two
// may only succeed where stage one does and agree on the kind, the reading of both at once must
// give what the stages give, in place as of a view, and every record read, even in part, must
// read back the same once written.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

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

template <typename Record>
void checkSameAsStageTwo(const ReadMessage& read, Decoded<Record> (*readStage)(std::string_view),
                         std::string_view bytes) {
  const auto* found = std::get_if<Decoded<Record>>(&read.record);
  if (found == nullptr) return;
  Decoded<Record> expected = readStage(bytes);
  if (!(found->record == expected.record) || found->ok() != expected.ok() ||
      (!found->ok() && found->status.error().text != expected.status.error().text)) {
    fail("one reading differs from stage two", writeMessage(expected.record));
  }
}

// Reading in place must give what reading a view gives.
template <typename Record>
void checkSameInPlace(const ReadMessage& inPlace, const ReadMessage& read) {
  const auto* a = std::get_if<Decoded<Record>>(&inPlace.record);
  const auto* b = std::get_if<Decoded<Record>>(&read.record);
  if ((a == nullptr) != (b == nullptr)) fail("reading in place gives another kind of record", "");
  if (a == nullptr) return;
  if (!(a->record == b->record) || a->ok() != b->ok() ||
      (!a->ok() && a->status.error().text != b->status.error().text)) {
    fail("reading in place differs", writeMessage(b->record));
  }
}

void checkInPlace(std::string_view bytes, const ReadMessage& read) {
  ReadMessage inPlace = readMessage(std::string(bytes));
  if (inPlace.kind.ok() != read.kind.ok() ||
      (read.kind.ok() ? inPlace.kind.value() != read.kind.value()
                      : inPlace.kind.error().text != read.kind.error().text)) {
    fail("reading in place differs in the kind", read.kind.ok() ? read.kind.value() : "");
  }
  checkSameInPlace<AuthOKMessage>(inPlace, read);
  checkSameInPlace<AuthErrorMessage>(inPlace, read);
  checkSameInPlace<SendMessage>(inPlace, read);
  checkSameInPlace<TestMessage>(inPlace, read);
}

void checkOneReading(std::string_view bytes, const Result<MessageType>& kind) {
  ReadMessage read = readMessage(bytes);
  checkInPlace(bytes, read);
  if (read.kind.ok() != kind.ok() || (kind.ok() && read.kind.value() != kind.value())) {
    fail("one reading differs from stage one", kind.ok() ? kind.value() : "");
  }
  bool carries = kind.ok() && (kind.value() == kTypeAuthOK || kind.value() == kTypeAuthError ||
                               kind.value() == kTypeSend || kind.value() == kTypeTest);
  if (carries == std::holds_alternative<std::monostate>(read.record)) {
    fail("one reading has a record where stage two has none, or none where it has one",
         kind.ok() ? kind.value() : "");
  }
  checkSameAsStageTwo(read, readAuthOKMessage, bytes);
  checkSameAsStageTwo(read, readAuthErrorMessage, bytes);
  checkSameAsStageTwo(read, readSendMessage, bytes);
  checkSameAsStageTwo(read, readTestMessage, bytes);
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
  checkOneReading(bytes, kind);
  return 0;
}
