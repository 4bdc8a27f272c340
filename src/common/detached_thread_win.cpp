/*
 * Hands the task to a new Windows thread through a heap copy, which runTask deletes after running
 * it.
 */
#include <windows.h>

#include <memory>

#include "common/detached_thread.h"
#include "common/win_handles.h"

namespace torvak {

namespace {

DWORD WINAPI runTask(void* parameter) {
  std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(parameter));
  (*task)();
  return 0;
}

}  // namespace

bool startDetachedThread(std::function<void()> task) {
  auto owned = std::make_unique<std::function<void()>>(std::move(task));
  UniqueKernelHandle thread(CreateThread(nullptr, 0, runTask, owned.get(), 0, nullptr));
  if (!thread) return false;
  // Released only after a successful start, so a failed one still frees the task.
  owned.release();  // the thread owns it now
  return true;
}

}  // namespace torvak
