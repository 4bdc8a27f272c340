// The self-test's report and its steps against the service. Private to diagnose.cpp and
// diagnose_service.cpp.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/deadline.h"

namespace torvak {

// The printed report: plain lines, steps marked "[OK]" or "[CHYBA]", and indented details.
// Every line is printed at once and made printable, as parts of it come from the network and
// from the settings file. Remembers the first failed step for the closing line.
class DiagnoseReport {
 public:
  explicit DiagnoseReport(const std::function<void(std::string_view)>& print) : print_(print) {}

  void line(std::string_view text);
  void passed(std::string_view text);
  void skipped(std::string_view text);
  void detail(std::string_view text);
  // A failed step: "[CHYBA] <step>: <shown>", where `shown` is the reason unless given.
  void failed(std::string_view step, std::string_view reason, std::string_view shown = {});
  // The closing line: every step passed, or which failed and why.
  void conclude();
  bool passed() const { return !failure_; }

 private:
  struct Failure {
    std::string step;
    std::string reason;
  };

  const std::function<void(std::string_view)>& print_;
  std::optional<Failure> failure_;
};

// Opens `url` as the agent does, step by step, and closes it again without authenticating:
// the address, the name lookup, TCP, TLS (wss only) and the WebSocket upgrade, all within
// `handshake`. Stops at the first step that fails.
void checkService(DiagnoseReport& report, const std::string& url, Clock::duration handshake);

}  // namespace torvak
