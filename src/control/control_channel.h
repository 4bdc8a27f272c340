// The agent's local control channel: the transport under control_protocol.h. Windows: the named
// pipe \\.\pipe\TORVAKAgent in message mode, for local clients only, its access list
// kControlPipeSddl. Linux: a SOCK_SEQPACKET Unix socket of mode 0600 in the user's runtime
// folder. Either way one message is one request or one answer, at most kMaxControlMessage bytes,
// and a connection may carry several requests one after another.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/deadline.h"
#include "common/result.h"

namespace torvak {

// Who sent a request, as the transport found out for its connection.
struct CallerIdentity {
  // May change the agent's units: Windows, a member of the Administrators group (also through
  // the elevated half of a UAC-filtered token); Linux, root or the agent's own user.
  bool administrator = false;
  unsigned long processId = 0;  // 0 when the system did not tell
  std::string user;             // for the log: "uid 1000", or empty
};

// The caller as the log names it: "proces 1234 (uid 1000)".
std::string callerText(const CallerIdentity& caller);

// Answers one request (its bytes as they came) for a caller; any thread, several at once.
using ControlHandler =
    std::function<std::string(std::string_view request, const CallerIdentity& caller)>;

struct ControlServerOptions {
  std::string address;  // empty: defaultControlAddress()
  // Connections served at once; a further client is turned away (Linux: answered that the
  // agent is busy; Windows: its connection closed).
  std::size_t maxConnections = 8;
  // A connection that sends nothing for this long is closed.
  Clock::duration idleLimit = std::chrono::seconds(30);
};

// A running server. Destroying it stops taking new connections; those being served end by
// themselves (their threads hold what they need).
class ControlServer {
 public:
  virtual ~ControlServer() = default;
  virtual const std::string& address() const = 0;
};

// Starts serving on threads of its own. Linux: the socket's folder is made (0700) when it is
// the fallback under /tmp and must belong to the user and be no symlink; a socket file left by
// an agent that is gone is replaced, so only the single-instance guard's holder may call this.
// Windows: fails when another process already has the pipe.
Result<std::unique_ptr<ControlServer>> startControlServer(ControlHandler handler,
                                                          ControlServerOptions options = {});

// Where the agent serves: the pipe's name, or the socket's path (XDG_RUNTIME_DIR/
// torvak-agent.sock, else /tmp/torvak-agent-<uid>/control.sock).
std::string defaultControlAddress();

// A client's one request: connects, sends `request`, and returns the answer's bytes, all within
// `patience`. Fails with ErrorKind::NotFound when nothing serves at the address (no agent runs),
// ErrorKind::Timeout when no answer came in time.
Result<std::string> askControl(std::string_view request, Clock::duration patience,
                               const std::string& address = {});

// Windows: the pipe's security descriptor. SYSTEM, Administrators and the pipe's owner (the
// agent's own account, which makes the further instances) have full access; interactive and
// authenticated users may read, write and connect; network logons are denied everything and
// everyone else is denied FILE_CREATE_PIPE_INSTANCE, so no other account can put up an
// instance of the name to catch the clients.
inline constexpr wchar_t kControlPipeSddl[] =
    L"D:P(D;;GA;;;NU)(A;;FA;;;S-1-3-4)(D;;0x4;;;WD)(A;;FA;;;SY)(A;;FA;;;BA)"
    L"(A;;0x120183;;;IU)(A;;0x120183;;;AU)";

}  // namespace torvak
