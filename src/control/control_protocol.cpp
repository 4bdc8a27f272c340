/*
 * Turns the control channel's requests and answers into JSON text and back; it does no I/O and
 * keeps nothing between calls. A request goes from writeControlRequest to readControlRequest,
 * which gives either the parsed request or a ready refusal; the reply is made by one of the three
 * answer writers and parsed by readControlAnswer. Requests are read strictly, the first fault
 * ending the parse, while answers are read leniently, a bad member falling back to an empty or
 * false value. Each member name is spelled out in both the writer and the reader, so a change to
 * one needs the same change in the other.
 */
#include "control/control_protocol.h"

#include <cstdio>
#include <utility>

#include "common/json_reader.h"
#include "common/json_text.h"

namespace torvak {

namespace {

constexpr std::string_view kBadRequest = "Požadavek řídicího kanálu nemá platný tvar.";

struct TypeName {
  ControlRequestType type;
  std::string_view name;
};
// Serves both directions: typeName looks up the name to write, readControlRequest the type to
// read. A type without a row here would be written with an empty name and refused as unknown when
// read.
constexpr TypeName kTypeNames[] = {
    {ControlRequestType::Status, "status"}, {ControlRequestType::Pause, "pause"},
    {ControlRequestType::Resume, "resume"}, {ControlRequestType::Remove, "remove"},
    {ControlRequestType::Add, "add"},       {ControlRequestType::MoveIn, "move_in"},
};

std::string_view typeName(ControlRequestType type) {
  for (const TypeName& named : kTypeNames) {
    if (named.type == type) return named.name;
  }
  return {};
}

// The fixed sentence comes first and the detail after one space, so the user reads what failed and
// then why.
ControlRefusal badRequest(std::string_view detail) {
  return {ControlFailure::BadRequest, std::string(kBadRequest) + " " + std::string(detail)};
}

// One compact JSON object or array, members in the order they are given.
class JsonWriter {
 public:
  JsonWriter& beginObject(std::string_view key = {}) { return open(key, '{'); }
  JsonWriter& beginArray(std::string_view key = {}) { return open(key, '['); }
  // The caller passes the bracket that matches the one it opened; nothing checks it. Clearing
  // first_ is what gives the next sibling its comma. One flag is enough for all depths, because a
  // container that has just had a child closed inside it is no longer empty.
  JsonWriter& end(char close) {
    out_.push_back(close);
    first_ = false;
    return *this;
  }
  JsonWriter& text(std::string_view key, std::string_view value) {
    appendKey(key);
    appendJsonString(out_, value);
    return *this;
  }
  JsonWriter& boolean(std::string_view key, bool value) {
    appendKey(key);
    out_ += value ? "true" : "false";
    return *this;
  }
  // Moves the buffer out, so the writer is finished after this call.
  std::string finish() { return std::move(out_); }

 private:
  JsonWriter& open(std::string_view key, char bracket) {
    appendKey(key);
    out_.push_back(bracket);
    // Set after the bracket, since appendKey has just cleared it: the first member inside must get
    // no comma. For two units the output runs [ { ... } , { ... } ], the comma coming from end()
    // of the first.
    first_ = true;
    return *this;
  }
  // An empty key: a value of an array, or the outermost one.
  void appendKey(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    if (key.empty()) return;
    appendJsonString(out_, key);
    out_.push_back(':');
  }

  std::string out_;
  bool first_ = true;
};

// A member that must be a text; absent or of another type: the refusal.
std::optional<ControlRefusal> requiredText(const json::Value& object, std::string_view name,
                                           std::string& out) {
  // On refusal `out` keeps its former value. An empty text is accepted, as only presence and type
  // are checked here.
  const json::Value* value = json::lastMember(object, name);
  if (value == nullptr || !value->IsString()) {
    return badRequest("Člen „" + std::string(name) + "“ musí být text.");
  }
  out = std::string(json::textOf(*value));
  return std::nullopt;
}

// One bad entry refuses the whole request. Entries before it may already be in `units`, which does
// no harm because readControlRequest then returns the refusal and drops the request. An empty list
// passes.
std::optional<ControlRefusal> readMovedUnits(const json::Value& object,
                                             std::vector<MovedUnit>& units) {
  const json::Value* list = json::lastMember(object, "units");
  if (list == nullptr || !list->IsArray()) return badRequest("Člen „units“ musí být seznam.");
  for (const json::Value& item : list->GetArray()) {
    if (!item.IsObject()) return badRequest("Každá jednotka v „units“ musí být objekt.");
    MovedUnit unit;
    if (auto refused = requiredText(item, "key", unit.key)) return refused;
    // "name" and "enabled" may be left out, keeping MovedUnit's defaults (empty, true), but a
    // value of the wrong type is refused rather than ignored.
    if (const json::Value* name = json::lastMember(item, "name")) {
      if (!name->IsString()) return badRequest("Člen „name“ musí být text.");
      unit.name = std::string(json::textOf(*name));
    }
    if (const json::Value* enabled = json::lastMember(item, "enabled")) {
      if (!enabled->IsBool()) return badRequest("Člen „enabled“ musí být true nebo false.");
      unit.enabled = enabled->GetBool();
    }
    units.push_back(std::move(unit));
  }
  return std::nullopt;
}

void writeUnit(JsonWriter& out, const UnitStatus& unit) {
  out.beginObject()
      .text("unit", unit.unit)
      .text("name", unit.name)
      .text("key", unit.key)
      .boolean("enabled", unit.enabled)
      .text("state", unit.state);
  // An unset time is left out altogether. The reader then gets an empty text from textMember,
  // which readIsoUtc turns back into an unset value.
  if (unit.since) out.text("since", isoUtc(*unit.since));
  out.text("lastError", unit.lastError);
  if (unit.lastImport) {
    out.beginObject("lastImport")
        .text("at", isoUtc(unit.lastImport->at))
        .boolean("ok", unit.lastImport->ok)
        .text("document", unit.lastImport->document)
        .text("text", unit.lastImport->text)
        .end('}');
  }
  out.end('}');
}

// For answers: a missing member and one of the wrong type both give an empty text, unlike
// requiredText, which refuses them.
std::string textMember(const json::Value& object, std::string_view name) {
  const json::Value* value = json::lastMember(object, name);
  return value != nullptr && value->IsString() ? std::string(json::textOf(*value)) : std::string();
}

bool flagMember(const json::Value& object, std::string_view name) {
  const json::Value* value = json::lastMember(object, name);
  return value != nullptr && value->IsBool() && value->GetBool();
}

UnitStatus readUnit(const json::Value& object) {
  UnitStatus unit;
  unit.unit = textMember(object, "unit");
  unit.name = textMember(object, "name");
  unit.key = textMember(object, "key");
  unit.enabled = flagMember(object, "enabled");
  unit.state = textMember(object, "state");
  unit.since = readIsoUtc(textMember(object, "since"));
  unit.lastError = textMember(object, "lastError");
  const json::Value* last = json::lastMember(object, "lastImport");
  if (last != nullptr && last->IsObject()) {
    ImportSummary summary;
    // An unreadable time does not discard the summary; it becomes the clock's epoch.
    summary.at = readIsoUtc(textMember(*last, "at")).value_or(ControlTime{});
    summary.ok = flagMember(*last, "ok");
    summary.document = textMember(*last, "document");
    summary.text = textMember(*last, "text");
    unit.lastImport = std::move(summary);
  }
  return unit;
}

StatusAnswer readStatus(const json::Value& object) {
  StatusAnswer status;
  status.version = textMember(object, "version");
  status.mode = textMember(object, "mode");
  status.logFolder = textMember(object, "logFolder");
  const json::Value* units = json::lastMember(object, "units");
  if (units != nullptr && units->IsArray()) {
    for (const json::Value& unit : units->GetArray()) {
      // An entry that is no object is skipped, so the other units are still shown.
      if (unit.IsObject()) status.units.push_back(readUnit(unit));
    }
  }
  return status;
}

}  // namespace

bool changesAgent(ControlRequestType type) {
  // Written as an exclusion, so a new request type counts as a change until it is exempted here.
  return type != ControlRequestType::Status;
}

std::string_view failureCode(ControlFailure failure) {
  switch (failure) {
    case ControlFailure::BadRequest:
      return "bad_request";
    case ControlFailure::TooLarge:
      return "too_large";
    case ControlFailure::UnknownType:
      return "unknown_type";
    case ControlFailure::NotAllowed:
      return "not_allowed";
    case ControlFailure::NoSuchUnit:
      return "no_such_unit";
    // Leaves the switch for the shared return, which also covers a value outside the enumeration.
    case ControlFailure::Failed:
      break;
  }
  return "failed";
}

// Used by readControlRequest and by the pipe server, which drops an overlong message before any
// parsing. The limit is shown as 65536 / 1024 = 64 KiB.
ControlRefusal tooLargeRefusal() {
  return {ControlFailure::TooLarge, "Požadavek řídicího kanálu je delší než " +
                                        std::to_string(kMaxControlMessage / 1024) + " KiB."};
}

ControlRefusal notAllowedRefusal() {
  return {ControlFailure::NotAllowed, "Tuto změnu smí provést jen správce počítače."};
}

std::variant<ControlRequest, ControlRefusal> readControlRequest(std::string_view bytes) {
  // Checked before parsing, so the parser's work is bounded by the limit.
  if (bytes.size() > kMaxControlMessage) return tooLargeRefusal();
  json::Document document;
  if (Status read = json::readDocument(bytes, document, "control"); !read) {
    return badRequest("Není to JSON.");
  }
  if (!document.IsObject()) return badRequest("Musí to být objekt JSON.");
  std::string type;
  if (auto refused = requiredText(document, "type", type)) return *refused;
  ControlRequest request;
  // Needed because request.type starts as Status: without the flag an unknown name would pass as a
  // status request.
  bool known = false;
  for (const TypeName& named : kTypeNames) {
    if (named.name == type) {
      request.type = named.type;
      known = true;
    }
  }
  if (!known) {
    return ControlRefusal{ControlFailure::UnknownType, "Řídicí kanál nezná požadavek tohoto typu."};
  }
  std::optional<ControlRefusal> refused;
  switch (request.type) {
    case ControlRequestType::Status:
      break;
    case ControlRequestType::Pause:
    case ControlRequestType::Resume:
    case ControlRequestType::Remove:
      refused = requiredText(document, "unit", request.unit);
      break;
    case ControlRequestType::Add:
      refused = requiredText(document, "key", request.key);
      break;
    case ControlRequestType::MoveIn:
      refused = readMovedUnits(document, request.units);
      break;
  }
  if (refused) return *refused;
  return request;
}

std::string writeControlRequest(const ControlRequest& request) {
  JsonWriter out;
  out.beginObject().text("type", typeName(request.type));
  switch (request.type) {
    case ControlRequestType::Status:
      break;
    case ControlRequestType::Pause:
    case ControlRequestType::Resume:
    case ControlRequestType::Remove:
      out.text("unit", request.unit);
      break;
    case ControlRequestType::Add:
      out.text("key", request.key);
      break;
    case ControlRequestType::MoveIn:
      out.beginArray("units");
      for (const MovedUnit& unit : request.units) {
        out.beginObject()
            .text("key", unit.key)
            .text("name", unit.name)
            .boolean("enabled", unit.enabled)
            .end('}');
      }
      out.end(']');
      break;
  }
  return out.end('}').finish();
}

std::string writeStatusAnswer(const StatusAnswer& answer) {
  JsonWriter out;
  out.beginObject()
      .boolean("ok", true)
      .text("version", answer.version)
      .text("mode", answer.mode)
      .text("logFolder", answer.logFolder)
      .beginArray("units");
  for (const UnitStatus& unit : answer.units) writeUnit(out, unit);
  return out.end(']').end('}').finish();
}

std::string writeDoneAnswer(std::string_view message) {
  // Chaining on a temporary works because it lives until the end of the full expression and
  // finish() returns the text by value.
  return JsonWriter().beginObject().boolean("ok", true).text("message", message).end('}').finish();
}

std::string writeRefusal(const ControlRefusal& refusal) {
  return JsonWriter()
      .beginObject()
      .boolean("ok", false)
      .text("error", failureCode(refusal.failure))
      .text("message", refusal.message)
      .end('}')
      .finish();
}

std::optional<ControlAnswer> readControlAnswer(std::string_view bytes) {
  json::Document document;
  if (Status read = json::readDocument(bytes, document, "control answer"); !read) {
    return std::nullopt;
  }
  if (!document.IsObject()) return std::nullopt;
  const json::Value* ok = json::lastMember(document, "ok");
  if (ok == nullptr || !ok->IsBool()) return std::nullopt;
  ControlAnswer answer;
  answer.ok = ok->GetBool();
  answer.error = textMember(document, "error");
  answer.message = textMember(document, "message");
  // "units" is what tells a status answer from a plain confirmation, which carries only "message".
  if (answer.ok && json::lastMember(document, "units") != nullptr) {
    answer.status = readStatus(document);
  }
  return answer;
}

std::string isoUtc(ControlTime time) {
  using namespace std::chrono;
  // floor rounds towards the past, so the time of day stays non-negative before 1970 too: half a
  // second before the epoch gives day -1 and 23:59:59. Fractions of a second are dropped.
  auto day = floor<days>(time);
  year_month_day date{day};
  hh_mm_ss clock{floor<seconds>(time - day)};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

std::optional<ControlTime> readIsoUtc(std::string_view text) {
  using namespace std::chrono;
  int y = 0;
  unsigned mo = 0, d = 0, h = 0, mi = 0, s = 0;
  char zone = 0;
  int length = 0;
  // sscanf needs a terminated string, which a string_view does not promise.
  std::string copy(text);
  // The form has 20 characters. Seven conversions are expected, as %n is not counted; the length
  // it stores shows that the scan reached the end of the text. Second 60 is let through and
  // carries over in the sum below: 23:59:60 becomes 00:00:00 of the next day.
  if (text.size() != 20 ||
      std::sscanf(copy.c_str(), "%4d-%2u-%2uT%2u:%2u:%2u%c%n", &y, &mo, &d, &h, &mi, &s, &zone,
                  &length) != 7 ||
      length != 20 || zone != 'Z' || h > 23 || mi > 59 || s > 60) {
    return std::nullopt;
  }
  year_month_day date{year{y}, month{mo}, day{d}};
  // Refuses days the calendar lacks; otherwise 2026-02-30 would be converted to 2 March.
  if (!date.ok()) return std::nullopt;
  return sys_days{date} + hours{h} + minutes{mi} + seconds{s};
}

}  // namespace torvak
