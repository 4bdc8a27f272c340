// What the program registers its service with: the pieces the installing code hands to
// CreateServiceW and ChangeServiceConfig2W, made here so that tests can read them.
#pragma once

#include <windows.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace torvak {

inline constexpr wchar_t kServiceName[] = L"TORVAKAgent";
inline constexpr wchar_t kServiceDisplayName[] = L"TORVAK Agent";
inline constexpr wchar_t kServiceDescription[] =
    L"Propojuje dokladovou službu TORVAK s účetním systémem POHODA i bez přihlášeného uživatele.";
// The event log's source of the service's start failures.
inline constexpr wchar_t kEventSource[] = L"TORVAK Agent";

// How long Windows waits for the service's end when it shuts down (PRESHUTDOWN): the imports
// under way get up to 15 s (quitImports) and the close frames and the log a few more.
inline constexpr DWORD kPreshutdownTimeoutMs = 30'000;

// The command line the SCM starts: the program's path in quotes (it may hold spaces, and an
// unquoted one would let C:\Program.exe run as LocalSystem), then --service.
std::wstring serviceCommandLine(std::wstring_view program);

// The recovery after a crash: restart after 5 s, 30 s and 60 s, the count of failures reset
// after a day without one. The record points into `actions`, so the whole is never copied.
struct ServiceRecovery {
  std::array<SC_ACTION, 3> actions{};
  SERVICE_FAILURE_ACTIONSW record{};
  // Also when the service stops with an error of its own, not only when the process crashes.
  SERVICE_FAILURE_ACTIONS_FLAG onErrorExit{};

  ServiceRecovery() = default;
  ServiceRecovery(const ServiceRecovery&) = delete;
  ServiceRecovery& operator=(const ServiceRecovery&) = delete;
};
std::unique_ptr<ServiceRecovery> serviceRecovery();

}  // namespace torvak
