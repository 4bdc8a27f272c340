// An in-memory Stream for the WebSocket tests: reads serve scripted bytes in pieces, writes
// are recorded, and a write can be made to hang until its deadline. Thread-safe like a real
// stream: close() from another thread wakes a blocked read or write, and a test can wait until
// a read is blocked.
#pragma once

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "net/stream.h"

namespace torvak::testing {

struct MemoryStreamState {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> input;  // each read returns at most one piece
  bool inputEnded = false;        // after the pieces, reads return 0
  bool writesHang = false;        // writes wait for their deadline, then fail
  bool writesInPieces = false;    // writes append a few bytes at a time, unlocked in between
  bool closed = false;
  int readsWaiting = 0;  // reads blocked for want of input
  std::string written;
  int writeCalls = 0;

  void feed(std::string bytes) {
    std::lock_guard lock(mutex);
    input.push_back(std::move(bytes));
    changed.notify_all();
  }
  void end() {
    std::lock_guard lock(mutex);
    inputEnded = true;
    changed.notify_all();
  }
  std::string output() {
    std::lock_guard lock(mutex);
    return written;
  }
  // Until a read is blocked waiting for input: what the test does next meets it there.
  void waitForABlockedRead() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return readsWaiting > 0; });
  }
  int writesStarted() {
    std::lock_guard lock(mutex);
    return writeCalls;
  }
  void hangWrites(bool hang) {
    std::lock_guard lock(mutex);
    writesHang = hang;
    changed.notify_all();
  }
};

class MemoryStream final : public Stream {
 public:
  explicit MemoryStream(std::shared_ptr<MemoryStreamState> state) : state_(std::move(state)) {}

  Result<std::size_t> read(std::span<char> buffer, TimePoint deadline) override {
    std::unique_lock lock(state_->mutex);
    auto hasInput = [&] { return !state_->input.empty() || state_->inputEnded; };
    bool blocks = !hasInput() && !state_->closed;
    if (blocks) {
      ++state_->readsWaiting;
      state_->changed.notify_all();
    }
    bool ready = waitUntil(lock, deadline, hasInput);
    if (blocks) --state_->readsWaiting;
    if (!ready) return failure();
    if (state_->input.empty()) return std::size_t{0};
    std::string& piece = state_->input.front();
    std::size_t n = piece.size() < buffer.size() ? piece.size() : buffer.size();
    std::memcpy(buffer.data(), piece.data(), n);
    piece.erase(0, n);
    if (piece.empty()) state_->input.pop_front();
    return n;
  }

  Status write(std::string_view bytes, TimePoint deadline) override {
    std::unique_lock lock(state_->mutex);
    ++state_->writeCalls;
    if (!waitUntil(lock, deadline, [&] { return !state_->writesHang; })) return failure();
    if (!state_->writesInPieces) {
      state_->written += bytes;
      return {};
    }
    // Lets another writer in between the pieces, as a socket's partial sends would.
    for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
      state_->written += bytes.substr(at, kPiece);
      lock.unlock();
      std::this_thread::yield();
      lock.lock();
    }
    return {};
  }

  void close() override {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->changed.notify_all();
  }

 private:
  // Waits for `ready`, a close or the deadline; true when ready and not closed.
  template <typename Ready>
  bool waitUntil(std::unique_lock<std::mutex>& lock, TimePoint deadline, Ready ready) {
    auto done = [&] { return state_->closed || ready(); };
    if (deadline == kNoDeadline) {
      state_->changed.wait(lock, done);
    } else {
      state_->changed.wait_until(lock, deadline, done);
    }
    return !state_->closed && ready();
  }

  Error failure() {
    if (state_->closed) return Error{ErrorKind::Closed, "memory stream: closed"};
    return Error{ErrorKind::Timeout, "memory stream: i/o timeout"};
  }

  static constexpr std::size_t kPiece = 7;
  std::shared_ptr<MemoryStreamState> state_;
};

}  // namespace torvak::testing
