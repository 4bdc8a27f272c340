#include "link/protocol.h"
#include "link/protocol_json.h"

namespace torvak {

namespace {

using protocol_json::Members;
using protocol_json::OpenObject;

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

}  // namespace torvak
