/*
 * Replaces a desktop's message loop with an event: run() blocks until quit() sets it, then closes
 * the click queue before it calls the exit callback.
 */
#include "shell/headless_tray.h"

#include <thread>
#include <utility>

namespace torvak {

void HeadlessTray::run(std::function<void()> ready, std::function<void()> exit) {
  std::thread readyTask([&ready] {
    if (ready) ready();
  });
  quitRequested_.wait();
  // The thread holds `ready` by reference, so it must end before run() returns.
  readyTask.join();
  clicks_.close();
  if (exit) exit();
}

void HeadlessTray::quit() {
  quitRequested_.set();
}

void HeadlessTray::setResumeHandler(std::function<void()> onResume) {
  MutexLock lock(resumeMu_);
  onResume_ = std::move(onResume);
}

void HeadlessTray::resumed() {
  std::function<void()> handler;
  {
    MutexLock lock(resumeMu_);
    // Copied so that the handler runs without the lock and may itself call setResumeHandler().
    handler = onResume_;
  }
  if (handler) handler();
}

HeadlessTray& headlessTray() {
  static HeadlessTray tray;
  return tray;
}

}  // namespace torvak
