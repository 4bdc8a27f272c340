// A thread that nobody joins: it runs its task and ends on its own.
#pragma once

#include <functional>

namespace torvak {

// False when no thread could be started (the task is then dropped).
//
// Not std::thread + detach(): with mingw-w64's winpthreads, detaching a thread that has already
// run to its end fails with ESRCH, which std::thread turns into an exception and then, the
// thread object still being joinable, into std::terminate. A short task at shutdown hits it.
bool startDetachedThread(std::function<void()> task);

}  // namespace torvak
