// The tray without a desktop: the loop waits for the quit request, and each change of what the
// tray would show is one line on standard error. Used where there is no notification area
// (Linux), and on Windows until its notification-area tray is built.
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "common/event.h"
#include "link/connection_manager.h"
#include "shell/tray.h"
#include "shell/tray_status.h"

namespace torvak {

namespace {

Event quitRequested;
std::mutex trayMu;
bool trayReady = false;      // guarded by trayMu
std::string shownStatus;     // guarded by trayMu: the last line written

// "[stav] <tooltip> | <status line>": marked, so that message boxes (also on standard error)
// are told apart from status lines.
void writeStatusLine(const std::string& line) {
  std::string text = "[stav] " + line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void RunTray(std::function<void()> onReady, std::function<void()> onExit) {
  std::thread ready([onReady = std::move(onReady)] {
    {
      std::lock_guard lock(trayMu);
      trayReady = true;
    }
    if (onReady) onReady();
    updateTrayFromConnections();
  });
  quitRequested.wait();
  ready.join();
  {
    std::lock_guard lock(trayMu);
    trayReady = false;  // later refreshes, from connections being closed, show nothing
  }
  if (onExit) onExit();
}

void requestTrayQuit() { quitRequested.set(); }

void updateTrayFromConnections() {
  std::lock_guard lock(trayMu);
  ConnectionManager* manager = globalManager.load();
  if (!trayReady || manager == nullptr) return;
  auto [connected, total] = manager->GetConnectedCount();
  TrayView view = trayViewFor(connected, total, manager->GetStatuses());
  std::string line = view.tooltip + " | " + view.statusLine;
  if (line == shownStatus) return;
  shownStatus = line;
  writeStatusLine(line);
}

}  // namespace torvak
