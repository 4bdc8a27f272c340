// The two calls the agent makes to a POHODA mServer: import a document, and test that it
// answers. Neither fails otherwise than inside its result. Thread-safe; they share nothing.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "bridge/mserver_result.h"
#include "link/protocol.h"
#include "net/tls.h"

namespace torvak {

struct MServerOptions {
  Clock::duration importTimeout = std::chrono::seconds(60);
  Clock::duration statusTimeout = std::chrono::seconds(10);
  // How long an import may wait for its mServer's turn before it is answered unsent.
  Clock::duration queueWait = std::chrono::minutes(10);
  TlsSettings tls;  // trusted roots beyond the system's; tests only
};

inline constexpr std::string_view kMServerApplication = "TORVAK OCR";

// POST <scheme>://host:port/xml with the document in Windows-1250 and the credentials.
MServerResult SendToMServer(const MServerConfig& mserver, std::string_view xml,
                            const MServerOptions& options = {});

// GET <scheme>://host:port/status, without credentials.
MServerResult TestMServerConnection(const MServerConfig& mserver,
                                    const MServerOptions& options = {});

// How a /status answer names its server: "POHODA" and what follows it up to the next tag (or
// the end), else "mServer".
std::string mServerName(std::string_view text);

}  // namespace torvak
