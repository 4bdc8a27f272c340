/*
 * Runs the task on a detached std::thread, turning a failed start into false.
 */
#include <thread>

#include "common/detached_thread.h"

namespace torvak {

bool startDetachedThread(std::function<void()> task) {
  try {
    std::thread(std::move(task)).detach();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace torvak
