/*
 * Replaces chosen agent timings with values from a text such as "ping=500,import=60000", in
 * milliseconds. The text is split at commas, each entry at its first equals sign, and the name is
 * looked up in a table that points into the timings being changed. An entry that cannot be used
 * leaves its timing alone, and the rest are still applied.
 */
#include "app/timing_overrides.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "common/environment.h"
#include "common/utf.h"

namespace torvak {

namespace {

// The pointer returned leads into the caller's timings and is valid only as long as they are; an
// unknown name gives null. A new timing can be overridden only once it has a row in this table.
Clock::duration* timingNamed(std::string_view name, AgentTimings& timings) {
  struct Named {
    std::string_view name;
    Clock::duration* timing;
  };
  const Named all[] = {
      {"handshake", &timings.link.handshake},
      {"auth", &timings.link.auth},
      {"read", &timings.link.read},
      {"ping", &timings.link.ping},
      {"write", &timings.link.write},
      {"backoffFirst", &timings.link.backoffFirst},
      {"backoffLimit", &timings.link.backoffLimit},
      {"linkCheck", &timings.link.linkCheck},
      {"resultHold", &timings.link.resultHold},
      {"quitImports", &timings.link.quitImports},
      {"import", &timings.mserver.importTimeout},
      {"status", &timings.mserver.statusTimeout},
      {"queueWait", &timings.mserver.queueWait},
      {"fileRetry", &timings.fileRetry},
      {"saveRetryFirst", &timings.saveRetry.first},
      {"saveRetryLimit", &timings.saveRetry.longest},
      {"notifyDisconnected", &timings.notices.disconnected},
      {"notifyRepeat", &timings.notices.repeat},
      {"controlWait", &timings.controlWait},
  };
  for (const Named& named : all) {
    if (named.name == name) return named.timing;
  }
  return nullptr;
}

// Far below what a Clock::duration holds, and far above any timing the agent has.
constexpr int64_t kLongestMilliseconds = 24 * 60 * 60 * 1000;

enum class Reading { Read, Unreadable, OutOfRange };

// A whole number of milliseconds from 1 ms to 24 h.
Reading readMilliseconds(std::string_view text, Clock::duration& value) {
  int64_t number = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // The whole text must be a number, so "500x", "1.5" and an empty value are unreadable. A number
  // too big for int64_t is still consumed to its end, so it passes this test and is reported as
  // out of range below.
  if (end != text.data() + text.size() || error == std::errc::invalid_argument) {
    return Reading::Unreadable;
  }
  // Both ends are allowed: 1 and 86400000 pass, while 0, -5 and 86400001 do not.
  if (error == std::errc::result_out_of_range || number < 1 || number > kLongestMilliseconds) {
    return Reading::OutOfRange;
  }
  value = std::chrono::milliseconds(number);
  return Reading::Read;
}

void applyEntry(std::string_view entry, AgentTimings& timings, const TimingComplaint& complain) {
  std::size_t equals = entry.find('=');
  // Entries without an equals sign are skipped silently, which also covers the empty ones left by
  // doubled commas.
  if (equals == std::string_view::npos) return;
  std::string name = trimSpace(entry.substr(0, equals));
  std::string text = trimSpace(entry.substr(equals + 1));
  Clock::duration* timing = timingNamed(name, timings);
  if (timing == nullptr) return;
  Clock::duration value{};
  Reading reading = readMilliseconds(text, value);
  if (reading == Reading::Read) *timing = value;
  // Only an out-of-range number for a known name is complained about; unreadable text is passed
  // over quietly. The callback may be empty, hence the test.
  if (reading == Reading::OutOfRange && complain) {
    complain("TORVAK_TIMINGS: " + name + "=" + text +
             " mimo rozsah 1 ms až 24 h, platí výchozí hodnota");
  }
}

void complainOnStandardError(std::string_view line) {
  std::string text = std::string(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

// Works on its own copy of the timings and returns it. Entries apply from left to right, so for
// "ping=500,ping=900" the later 900 ms holds.
AgentTimings applyTimingOverrides(std::string_view text, AgentTimings timings,
                                  const TimingComplaint& complain) {
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    applyEntry(text.substr(0, comma), timings, complain);
    // Without a further comma the rest becomes empty and ends the loop; the substr above has then
    // already taken the whole last entry.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return timings;
}

AgentTimings agentTimingsFromEnvironment() {
  std::optional<std::string> text = getEnvironmentVariable("TORVAK_TIMINGS");
  // The overrides start from default timings, and an unset variable gives those same defaults.
  return text ? applyTimingOverrides(*text, {}, complainOnStandardError) : AgentTimings{};
}

}  // namespace torvak
