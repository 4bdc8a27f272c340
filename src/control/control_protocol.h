// The messages of the agent's local control channel: one JSON object (UTF-8) per message each
// way, a request with "type", an answer with "ok". Pure functions; the transport is
// control_channel.h, what a request does to the agent is src/app/control_service.h.
//
// Requests: {"type":"status"} for anyone; {"type":"pause"|"resume"|"remove","unit":H},
// {"type":"add","key":K} and {"type":"move_in","units":[{"key":K,"name":N,"enabled":B},...]}
// for an administrator only. H is a unit's handle (see UnitStatus::unit), never its key.
// A failed request is answered {"ok":false,"error":<code>,"message":<a Czech sentence>}.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace torvak {

// The longest message either way, in bytes; a longer request is answered "too_large".
inline constexpr std::size_t kMaxControlMessage = 64 * 1024;

enum class ControlRequestType { Status, Pause, Resume, Remove, Add, MoveIn };

// Whether the request changes the agent: only an administrator may make it.
bool changesAgent(ControlRequestType type);

struct MovedUnit {
  std::string key;
  std::string name;
  bool enabled = true;
};

struct ControlRequest {
  ControlRequestType type = ControlRequestType::Status;
  std::string unit;              // pause, resume, remove
  std::string key;               // add
  std::vector<MovedUnit> units;  // move_in
};

// Why a request was not carried out.
enum class ControlFailure { BadRequest, TooLarge, UnknownType, NotAllowed, NoSuchUnit, Failed };

// The failure's code as the answer's "error" names it ("bad_request"...).
std::string_view failureCode(ControlFailure failure);

struct ControlRefusal {
  ControlFailure failure = ControlFailure::Failed;
  std::string message;  // for the user, in Czech
};

// The refusals every server and client shares.
ControlRefusal tooLargeRefusal();
ControlRefusal notAllowedRefusal();

// One request's bytes: the request, or why it cannot be one (not JSON, not an object, a member
// missing or of the wrong type, an unknown type, more than kMaxControlMessage bytes). Members
// a request does not use are ignored.
std::variant<ControlRequest, ControlRefusal> readControlRequest(std::string_view bytes);

// The requests as a client writes them.
std::string writeControlRequest(const ControlRequest& request);

// ---- answers ----

using ControlTime = std::chrono::system_clock::time_point;

struct ImportSummary {
  ControlTime at{};
  bool ok = false;
  std::string document;  // the document number the mServer gave, when it gave one
  std::string text;      // a failure's short text
};

// One unit of the settings, as the status shows it: nothing secret.
struct UnitStatus {
  std::string unit;  // the handle naming the unit over the channel, derived from its key
  std::string name;
  std::string key;  // masked: "tv_…" and the last four characters
  bool enabled = false;
  // connected, connecting, disconnected, refused, paused, or locked (a key this Windows user
  // cannot unprotect, never connected)
  std::string state;
  std::optional<ControlTime> since;
  std::string lastError;
  std::optional<ImportSummary> lastImport;
};

struct StatusAnswer {
  std::string version;
  std::string mode;  // "user"; "service" for an agent run as a Windows service
  std::string logFolder;
  std::vector<UnitStatus> units;
};

std::string writeStatusAnswer(const StatusAnswer& answer);
// {"ok":true,"message":...}: a change carried out, or nothing to change.
std::string writeDoneAnswer(std::string_view message);
std::string writeRefusal(const ControlRefusal& refusal);

// An answer read by a client: ok, or the refusal it carries. A status answer also has its
// record; the others only their message.
struct ControlAnswer {
  bool ok = false;
  std::string error;    // the failure's code, when not ok
  std::string message;  // the answer's sentence, when it has one
  std::optional<StatusAnswer> status;
};

// Fails (empty) for bytes that are no answer: not JSON, not an object, no "ok" flag.
std::optional<ControlAnswer> readControlAnswer(std::string_view bytes);

// "2026-03-12T08:05:09Z"; and back, for exactly that form.
std::string isoUtc(ControlTime time);
std::optional<ControlTime> readIsoUtc(std::string_view text);

}  // namespace torvak
