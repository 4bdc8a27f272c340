/*
 * Runs the status command against a real control channel in a temporary folder and checks both the
 * text it prints and its exit code. Each case builds a status answer, has a small server return it
 * to whatever is asked, and compares what the command made of it. The code is 0 when all enabled
 * units are connected, 1 when some are not, and kStatusNoAgent when no usable answer came.
 */
#include "app/status_command.h"

#include <gtest/gtest.h>

#include <string>

#include "control/control_channel.h"
#include "control/control_protocol.h"
#include "test_support.h"

namespace torvak {
namespace {

using namespace std::chrono;

constexpr auto kPatience = seconds(10);

// A fixed day and whole minutes, so the expected texts can spell out the times: at(8, 5) prints as
// 2026-03-12 08:05:00 UTC.
ControlTime at(int h, int mi) {
  return sys_days{year{2026} / 3 / 12} + hours{h} + minutes{mi};
}

UnitStatus unit(std::string name, std::string key, bool enabled, std::string state) {
  UnitStatus made;
  made.unit = "0011223344556677";
  made.name = std::move(name);
  made.key = std::move(key);
  made.enabled = enabled;
  made.state = std::move(state);
  return made;
}

// An agent's channel that answers every request with `answer`.
class StatusCommandTest : public ::testing::Test {
 protected:
  // Serves the answer, runs the command once and returns its exit code, leaving the output in
  // printed_. The server is a local, so it lives until the command has finished and the next call
  // can start its own on the same path.
  int run(std::string answer) {
    auto server = startControlServer(
        [answer](std::string_view, const CallerIdentity&) { return answer; }, {.address = path_});
    EXPECT_TRUE(server) << server.error().text;
    printed_.clear();
    return runStatus([this](std::string_view text) { printed_ += text; }, kPatience, path_);
  }

  // Declared before path_, whose initializer asks it for the socket's place.
  testing::TempDir dir_;
  std::string path_ = dir_.file("control.sock");
  std::string printed_;
};

TEST_F(StatusCommandTest, PrintsEachUnitAndPassesOnlyWhenEveryEnabledOneIsConnected) {
  UnitStatus alpha = unit("Účetní kancelář Alfa", "tv_…0001", true, "connected");
  alpha.since = at(8, 5);
  alpha.lastImport = ImportSummary{at(9, 0), true, "105", ""};
  UnitStatus refused = unit("", "tv_…0004", true, "refused");
  refused.since = at(8, 6);
  refused.lastError = "Neplatný API klíč";
  // The name carries a terminal escape sequence. It must come out as the visible text \x1b[2J, so
  // that a unit's name cannot clear the user's screen.
  UnitStatus failed = unit("Beta\x1b[2J", "tv_…0002", true, "connected");
  failed.since = at(8, 7);
  failed.lastImport = ImportSummary{at(9, 30), false, "", "HTTP chyba 500"};
  UnitStatus paused = unit("Gama", "tv_…0003", false, "paused");
  // Gama is paused and therefore not counted: one enabled unit, connected, is enough for code 0.
  StatusAnswer status{"1.5.0", "user", "/home/u/.local/state/TORVAK/logs", {alpha, paused}};

  EXPECT_EQ(run(writeStatusAnswer(status)), 0);
  EXPECT_EQ(printed_,
            "TORVAK Agent v1.5.0 – běží, režim uživatelský\n"
            "Složka záznamů:  /home/u/.local/state/TORVAK/logs\n"
            "Účetní jednotky: 2\n"
            "  Účetní kancelář Alfa – tv_…0001 – připojena od 2026-03-12 08:05:00 UTC – bez "
            "chyby – poslední import 2026-03-12 09:00:00 UTC, doklad 105\n"
            "  Gama – tv_…0003 – pozastavena\n"
            "Výsledek: všechny zapnuté jednotky jsou připojeny.\n");

  status.units = {alpha, refused, failed};
  EXPECT_EQ(run(writeStatusAnswer(status)), 1);
  EXPECT_NE(printed_.find("  (zatím bez názvu) – tv_…0004 – odmítnuta službou od 2026-03-12 "
                          "08:06:00 UTC – chyba: Neplatný API klíč – zatím žádný import\n"),
            std::string::npos)
      << printed_;
  EXPECT_NE(printed_.find("  Beta\\x1b[2J – tv_…0002 – připojena od 2026-03-12 08:07:00 UTC – bez "
                          "chyby – poslední import 2026-03-12 09:30:00 UTC selhal: HTTP chyba "
                          "500\n"),
            std::string::npos)
      << printed_;
  // All three are enabled, but only Alfa and Beta are connected. Beta's failed import does not
  // count against it, since the result is about connections.
  EXPECT_NE(printed_.find("Výsledek: připojeno 2 z 3 zapnutých jednotek.\n"), std::string::npos);

  // With no units there is no enabled one left unconnected, so the command passes.
  status.units = {};
  EXPECT_EQ(run(writeStatusAnswer(status)), 0);
  EXPECT_NE(printed_.find("Účetní jednotky: žádné\n"), std::string::npos);
}

TEST_F(StatusCommandTest, NoAgentOrNoUsableAnswerIsItsOwnCode) {
  // No server is started here, so nothing listens on the path.
  printed_.clear();
  EXPECT_EQ(runStatus([this](std::string_view text) { printed_ += text; }, kPatience, path_),
            kStatusNoAgent);
  EXPECT_EQ(printed_, "TORVAK Agent neběží: jeho řídicí kanál nikdo neobsluhuje.\n");

  // Both a reply that cannot be parsed and a proper refusal end in the same code; only the printed
  // reason tells them apart.
  EXPECT_EQ(run("garbage"), kStatusNoAgent);
  EXPECT_EQ(printed_, "TORVAK Agent neodpověděl: nečitelná odpověď\n");
  EXPECT_EQ(run(writeRefusal(notAllowedRefusal())), kStatusNoAgent);
  EXPECT_EQ(printed_, "TORVAK Agent neodpověděl: Tuto změnu smí provést jen správce počítače.\n");
}

}  // namespace
}  // namespace torvak
