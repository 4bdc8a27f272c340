/*
 * Builds the command line and the recovery settings that the service is registered with. The
 * recovery record holds a pointer to the array beside it, so the caller must keep the returned
 * object alive until Windows has read the record.
 */
#include "app/service_config_win.h"

namespace torvak {

namespace {

constexpr DWORD kFailureResetSeconds = 24 * 60 * 60;
constexpr std::array<DWORD, 3> kRestartDelaysMs = {5'000, 30'000, 60'000};

}  // namespace

std::wstring serviceCommandLine(std::wstring_view program) {
  // A program at C:\My Apps\a.exe gives "C:\My Apps\a.exe" --service, with the quotes around the
  // path only.
  return L"\"" + std::wstring(program) + L"\" --service";
}

std::unique_ptr<ServiceRecovery> serviceRecovery() {
  auto recovery = std::make_unique<ServiceRecovery>();
  for (std::size_t i = 0; i < kRestartDelaysMs.size(); ++i) {
    recovery->actions[i] = SC_ACTION{SC_ACTION_RESTART, kRestartDelaysMs[i]};
  }
  // In seconds (86,400), while the delays of the actions are in milliseconds.
  recovery->record.dwResetPeriod = kFailureResetSeconds;
  recovery->record.lpRebootMsg = nullptr;  // unchanged: none was ever set
  recovery->record.lpCommand = nullptr;
  recovery->record.cActions = static_cast<DWORD>(recovery->actions.size());
  recovery->record.lpsaActions = recovery->actions.data();
  recovery->onErrorExit.fFailureActionsOnNonCrashFailures = TRUE;
  return recovery;
}

}  // namespace torvak
