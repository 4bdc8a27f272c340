/*
 * Writes each protocol message as one compact JSON object. The writeMessage overloads chain calls
 * on an ObjectWriter, which appends to a single string, so the order of calls is the order of
 * members, and finish must come last. The mServer settings are written as an object of their own
 * and then spliced into the message.
 */
#include <string>

#include "common/json_text.h"
#include "link/protocol.h"

namespace torvak {

namespace {

// One compact JSON object, members appended in the order they are given.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::size_t sizeHint = 0) {
    out_.reserve(sizeHint + 64);
    out_.push_back('{');
  }

  ObjectWriter& text(std::string_view key, std::string_view value) {
    appendKey(key);
    appendJsonString(out_, value);
    return *this;
  }
  ObjectWriter& textUnlessEmpty(std::string_view key, std::string_view value) {
    return value.empty() ? *this : text(key, value);
  }
  ObjectWriter& integer(std::string_view key, int64_t value) {
    appendKey(key);
    out_ += std::to_string(value);
    return *this;
  }
  ObjectWriter& boolean(std::string_view key, bool value) {
    appendKey(key);
    out_ += value ? "true" : "false";
    return *this;
  }
  // `json` goes in unescaped, so it must already be one complete JSON value, as mserverObject
  // returns.
  ObjectWriter& object(std::string_view key, const std::string& json) {
    appendKey(key);
    out_ += json;
    return *this;
  }

  // The writer is spent afterwards.
  std::string finish() {
    out_.push_back('}');
    // A data member is not moved implicitly on return; without std::move the whole text would be
    // copied.
    return std::move(out_);
  }

 private:
  void appendKey(std::string_view key) {
    // A size of 1 means only the opening brace is there: the first key gets no comma, each later
    // one does.
    if (out_.size() > 1) out_.push_back(',');
    appendJsonString(out_, key);
    out_.push_back(':');
  }

  std::string out_;
};

std::string mserverObject(const MServerConfig& mserver) {
  return ObjectWriter()
      .text("host", mserver.Host)
      .integer("port", mserver.Port)
      .text("username", mserver.Username)
      .text("password", mserver.Password)
      .boolean("useHttps", mserver.UseHTTPS)
      .finish();
}

}  // namespace

std::string writeMessage(const AuthMessage& message) {
  return ObjectWriter()
      .text("type", message.Type)
      .text("apiKey", message.APIKey)
      .text("version", message.Version)
      .text("os", message.OS)
      .finish();
}

std::string writeMessage(const PingMessage& message) {
  return ObjectWriter().text("type", message.Type).finish();
}

std::string writeMessage(const ResultMessage& message) {
  ObjectWriter writer(message.Message.size() + message.Error.size());
  // requestId and success are written whatever they hold: the request journal clears the id of
  // results it keeps under a hash key, and its reader refuses a result lacking either.
  writer.text("type", message.Type)
      .text("requestId", message.RequestID)
      .boolean("success", message.Success)
      .textUnlessEmpty("pohodaId", message.PohodaID)
      .textUnlessEmpty("documentNumber", message.DocumentNumber)
      .textUnlessEmpty("message", message.Message)
      .textUnlessEmpty("error", message.Error);
  if (message.HTTPStatus != 0) writer.integer("httpStatus", message.HTTPStatus);
  writer.textUnlessEmpty("server", message.Server).textUnlessEmpty("status", message.Status);
  return writer.finish();
}

// The names must match those membersOf lists for reading, apart from case: an unknown name is
// skipped without a failure and its field keeps its default.
std::string writeMessage(const AuthOKMessage& message) {
  return ObjectWriter()
      .text("type", message.Type)
      .integer("unitId", message.UnitID)
      .text("unitName", message.UnitName)
      .finish();
}

std::string writeMessage(const AuthErrorMessage& message) {
  return ObjectWriter().text("type", message.Type).text("message", message.Message).finish();
}

std::string writeMessage(const SendMessage& message) {
  // Quotes in the XML are escaped, so the output can outgrow this size; the string then
  // reallocates.
  return ObjectWriter(message.XML.size())
      .text("type", message.Type)
      .text("requestId", message.RequestID)
      .text("xml", message.XML)
      .object("mserver", mserverObject(message.MServer))
      .finish();
}

std::string writeMessage(const TestMessage& message) {
  return ObjectWriter()
      .text("type", message.Type)
      .text("requestId", message.RequestID)
      .object("mserver", mserverObject(message.MServer))
      .finish();
}

}  // namespace torvak
