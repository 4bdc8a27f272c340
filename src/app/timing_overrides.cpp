#include "app/timing_overrides.h"

#include <charconv>
#include <cstdint>
#include <optional>

#include "common/environment.h"
#include "common/utf.h"

namespace torvak {

namespace {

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
      {"resultHold", &timings.link.resultHold},
      {"import", &timings.mserver.importTimeout},
      {"status", &timings.mserver.statusTimeout},
      {"fileRetry", &timings.fileRetry},
  };
  for (const Named& named : all) {
    if (named.name == name) return named.timing;
  }
  return nullptr;
}

std::optional<Clock::duration> positiveMilliseconds(std::string_view text) {
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return std::chrono::milliseconds(value);
}

}  // namespace

AgentTimings applyTimingOverrides(std::string_view text, AgentTimings timings) {
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    std::string entry = trimSpace(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    std::size_t equals = entry.find('=');
    if (equals == std::string::npos) continue;
    Clock::duration* timing = timingNamed(trimSpace(entry.substr(0, equals)), timings);
    std::optional<Clock::duration> value = positiveMilliseconds(trimSpace(entry.substr(equals + 1)));
    if (timing != nullptr && value) *timing = *value;
  }
  return timings;
}

AgentTimings agentTimingsFromEnvironment() {
  std::optional<std::string> text = getEnvironmentVariable("TORVAK_TIMINGS");
  return text ? applyTimingOverrides(*text, {}) : AgentTimings{};
}

}  // namespace torvak
