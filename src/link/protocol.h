// The messages the agent and the service exchange: one JSON object per WebSocket data message,
// whose member "type" names its kind.
//
// Writing gives compact JSON (members in field order, texts escaped as appendJsonString does).
// Reading happens in two stages: readMessageType decodes only "type"; then, for the kinds that
// carry data, the matching read...Message decodes the same bytes again into its record.
// readMessage gives both stages from one reading of the bytes, as a document of megabytes
// deserves. Members match a field by name exactly, else without regard to ASCII letter case;
// unknown members are ignored; a later duplicate wins; null changes nothing; invalid UTF-8 and
// unpaired surrogates read as U+FFFD. Text and binary messages are read alike. No function here
// throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"

namespace torvak {

// The text of "type", compared byte for byte.
using MessageType = std::string;

inline constexpr std::string_view kTypeAuth = "auth";             // agent -> service
inline constexpr std::string_view kTypeAuthOK = "auth_ok";        // service -> agent
inline constexpr std::string_view kTypeAuthError = "auth_error";  // service -> agent
inline constexpr std::string_view kTypePing = "ping";             // service -> agent
inline constexpr std::string_view kTypePong = "pong";             // agent -> service
inline constexpr std::string_view kTypeSend = "send";             // service -> agent
inline constexpr std::string_view kTypeTest = "test";             // service -> agent
inline constexpr std::string_view kTypeResult = "result";         // agent -> service

// What the agent reports as "os": the platform it was built for (both builds are x64).
#if defined(_WIN32)
inline constexpr std::string_view kAgentOS = "windows/amd64";
#else
inline constexpr std::string_view kAgentOS = "linux/amd64";
#endif

// Every field has an initializer, so that designated initializers may leave any of them out
// (g++ -Wextra warns about omitted fields that have none).

// ---- agent -> service: their Type starts as their kind ----

struct AuthMessage {
  MessageType Type{kTypeAuth};
  std::string APIKey{};
  std::string Version{};  // the agent's version, e.g. "1.5.0"
  std::string OS{kAgentOS};
  bool operator==(const AuthMessage&) const = default;
};

// The answer to a ping (Type "pong"); its only member is "type".
struct PingMessage {
  MessageType Type{kTypePong};
  bool operator==(const PingMessage&) const = default;
};

// "type", "requestId" and "success" are always written; the texts after them only when not
// empty, HTTPStatus only when not 0.
struct ResultMessage {
  MessageType Type{kTypeResult};
  std::string RequestID{};
  bool Success = false;
  std::string PohodaID{};
  std::string DocumentNumber{};
  std::string Message{};
  std::string Error{};  // the failure's text for the service ("error"), not an Error value
  int HTTPStatus = 0;
  std::string Server{};
  std::string Status{};  // a "test"'s mServer state ("running"), not a Status value
  bool operator==(const ResultMessage&) const = default;
};

// ---- service -> agent: zero values until read ----

struct AuthOKMessage {
  MessageType Type{};
  int64_t UnitID = 0;
  std::string UnitName{};
  bool operator==(const AuthOKMessage&) const = default;
};

struct AuthErrorMessage {
  MessageType Type{};
  std::string Message{};
  bool operator==(const AuthErrorMessage&) const = default;
};

// Where and how to reach the mServer for one request.
struct MServerConfig {
  std::string Host{};
  int64_t Port = 0;
  std::string Username{};
  std::string Password{};
  bool UseHTTPS = false;
  bool operator==(const MServerConfig&) const = default;
};

// Import XML into the accounting system.
struct SendMessage {
  MessageType Type{};
  std::string RequestID{};
  std::string XML{};
  MServerConfig MServer{};
  bool operator==(const SendMessage&) const = default;
};

// Check that the mServer answers.
struct TestMessage {
  MessageType Type{};
  std::string RequestID{};
  MServerConfig MServer{};
  bool operator==(const TestMessage&) const = default;
};

// ---- writing: every member of the record, except those ResultMessage omits ----

std::string writeMessage(const AuthMessage& message);
std::string writeMessage(const PingMessage& message);
std::string writeMessage(const ResultMessage& message);
std::string writeMessage(const AuthOKMessage& message);
std::string writeMessage(const AuthErrorMessage& message);
std::string writeMessage(const SendMessage& message);
std::string writeMessage(const TestMessage& message);

// ---- reading ----

// Stage one. Fails (ErrorKind::Parse) unless the bytes are exactly one JSON value followed by
// nothing but white space, that value is null or an object, and its "type", if any, is a text or
// null. A null document, a missing "type" or a null one give the empty kind.
Result<MessageType> readMessageType(std::string_view bytes);

// Stage two. `status` fails (ErrorKind::Parse) for bytes stage one could not read, leaving
// `record` at its zero value, and for a member of the wrong JSON type (a text for an integer,
// a fraction, a number beyond int64, anything but an object for "mserver"...), in which case
// every other member is still decoded: `record` holds what was read.
template <typename Record>
struct Decoded {
  Record record;
  Status status;
  bool ok() const { return status.ok(); }
};

Decoded<AuthOKMessage> readAuthOKMessage(std::string_view bytes);
Decoded<AuthErrorMessage> readAuthErrorMessage(std::string_view bytes);
Decoded<SendMessage> readSendMessage(std::string_view bytes);
Decoded<TestMessage> readTestMessage(std::string_view bytes);

// Both stages at once: `kind` as readMessageType gives it and, when it succeeds and names a kind
// that carries data, that kind's record as its read...Message gives it; else no record.
struct ReadMessage {
  Result<MessageType> kind;
  std::variant<std::monostate, Decoded<AuthOKMessage>, Decoded<AuthErrorMessage>,
               Decoded<SendMessage>, Decoded<TestMessage>>
      record;
};
ReadMessage readMessage(std::string_view bytes);

// The same, using `bytes` up: the document of a "send" is decoded over them and keeps their
// memory, so that a message of megabytes is neither copied nor given fresh memory.
ReadMessage readMessage(std::string&& bytes);

}  // namespace torvak
