/*
 * Turns the bytes of one protocol message into typed records. Each membersOf overload pairs JSON
 * names with pointers into a record, and decodeObject writes through them, so the record must stay
 * in place until decoding returns. The single-kind readers do this through readRecord. readMessage
 * decodes once into AnyMessage, then moves the fields of the kind its type names into that kind's
 * record, with the status of that kind's group.
 */
#include "link/protocol.h"
#include "link/protocol_json.h"

#include <utility>

namespace torvak {

namespace {

using protocol_json::Groups;
using protocol_json::kAllGroups;
using protocol_json::Members;
using protocol_json::OpenObject;

// Each kind's members, for reading every kind at once.
enum : Groups {
  // Besides the top level itself, only "type" carries this bit, through kAllGroups, so
  // statusOf(kKindGroup) fails just when the text is malformed or its kind cannot be read.
  kKindGroup = 1 << 0,
  kAuthOKGroup = 1 << 1,
  kAuthErrorGroup = 1 << 2,
  kSendGroup = 1 << 3,
  kTestGroup = 1 << 4,
};

// The members of every kind together. No two names are alike even without regard to case, so
// each key finds the member it would find in its own kind's record, or one of another kind.
struct AnyMessage {
  MessageType Type{};
  int64_t UnitID = 0;
  std::string UnitName{};
  std::string Message{};
  std::string RequestID{};
  std::string XML{};
  MServerConfig MServer{};
};

Members membersOf(MServerConfig& mserver) {
  return {{"host", &mserver.Host},
          {"port", &mserver.Port},
          {"username", &mserver.Username},
          {"password", &mserver.Password},
          {"useHttps", &mserver.UseHTTPS}};
}

Members membersOf(AuthOKMessage& message) {
  return {{"type", &message.Type}, {"unitId", &message.UnitID}, {"unitName", &message.UnitName}};
}

Members membersOf(AuthErrorMessage& message) {
  return {{"type", &message.Type}, {"message", &message.Message}};
}

// The "mserver" function runs at each such object and points at the same config, so a duplicate
// overwrites the members it names and keeps the rest.
Members membersOf(SendMessage& message) {
  return {{"type", &message.Type},
          {"requestId", &message.RequestID},
          {"xml", &message.XML},
          {"mserver", OpenObject([&message] { return membersOf(message.MServer); })}};
}

Members membersOf(TestMessage& message) {
  return {{"type", &message.Type},
          {"requestId", &message.RequestID},
          {"mserver", OpenObject([&message] { return membersOf(message.MServer); })}};
}

// A number under "xml" fails only kSendGroup (8); a test message asks for kTestGroup (16), and 8 &
// 16 is 0, so it still reads without failure.
Members membersOf(AnyMessage& message) {
  return {{"type", &message.Type, kAllGroups},
          {"unitId", &message.UnitID, kAuthOKGroup},
          {"unitName", &message.UnitName, kAuthOKGroup},
          {"message", &message.Message, kAuthErrorGroup},
          {"requestId", &message.RequestID, kSendGroup | kTestGroup},
          {"xml", &message.XML, kSendGroup, true},
          {"mserver", OpenObject([&message] { return membersOf(message.MServer); }),
           kSendGroup | kTestGroup}};
}

template <typename Record>
Decoded<Record> readRecord(std::string_view bytes) {
  Decoded<Record> decoded;
  protocol_json::Outcome outcome = protocol_json::decodeObject(bytes, membersOf(decoded.record));
  // What a malformed message filled before its error was found is no record at all.
  if (!outcome.wellFormed) decoded.record = Record{};
  decoded.status = std::move(outcome.status);
  return decoded;
}

}  // namespace

// The whole text is parsed, so a syntax error after the type still fails the call; a message
// without "type" gives a default one and no failure.
Result<MessageType> readMessageType(std::string_view bytes) {
  MessageType type;
  protocol_json::Outcome outcome = protocol_json::decodeObject(bytes, {{"type", &type}});
  if (!outcome.status.ok()) return outcome.status.error();
  return type;
}

Decoded<AuthOKMessage> readAuthOKMessage(std::string_view bytes) {
  return readRecord<AuthOKMessage>(bytes);
}

Decoded<AuthErrorMessage> readAuthErrorMessage(std::string_view bytes) {
  return readRecord<AuthErrorMessage>(bytes);
}

Decoded<SendMessage> readSendMessage(std::string_view bytes) {
  return readRecord<SendMessage>(bytes);
}

Decoded<TestMessage> readTestMessage(std::string_view bytes) {
  return readRecord<TestMessage>(bytes);
}

namespace {

// `bytes`: a view, or a string to use up.
template <typename Bytes>
ReadMessage readAnyMessage(Bytes&& bytes) {
  AnyMessage any;
  protocol_json::Outcome outcome =
      protocol_json::decodeObject(std::forward<Bytes>(bytes), membersOf(any));
  // Must come before the type is used: malformed text gives its error for every group and ends
  // here.
  if (Status kind = outcome.statusOf(kKindGroup); !kind.ok()) return {kind.error(), {}};
  // A type that matches no branch below leaves the record as it is here, and failures of other
  // members go untold.
  ReadMessage read{any.Type, {}};
  if (any.Type == kTypeAuthOK) {
    read.record = Decoded<AuthOKMessage>{{any.Type, any.UnitID, std::move(any.UnitName)},
                                         outcome.statusOf(kAuthOKGroup)};
  } else if (any.Type == kTypeAuthError) {
    read.record = Decoded<AuthErrorMessage>{{any.Type, std::move(any.Message)},
                                            outcome.statusOf(kAuthErrorGroup)};
  } else if (any.Type == kTypeSend) {
    read.record = Decoded<SendMessage>{
        {any.Type, std::move(any.RequestID), std::move(any.XML), std::move(any.MServer)},
        outcome.statusOf(kSendGroup)};
  } else if (any.Type == kTypeTest) {
    read.record = Decoded<TestMessage>{{any.Type, std::move(any.RequestID), std::move(any.MServer)},
                                       outcome.statusOf(kTestGroup)};
  }
  return read;
}

}  // namespace

ReadMessage readMessage(std::string_view bytes) {
  return readAnyMessage(bytes);
}

// A named rvalue reference is an lvalue: without std::move the string would convert to a view, and
// its memory would not be reused for the XML.
ReadMessage readMessage(std::string&& bytes) {
  return readAnyMessage(std::move(bytes));
}

}  // namespace torvak
