// The project's locks, annotated for Clang's thread-safety analysis (-Wthread-safety, checked
// by the native-clang preset): what a mutex guards, which functions need it held and which must
// not be called with it held, and the order of locks taken together. libstdc++'s std::mutex
// carries no annotations, so these wrap it. With other compilers (g++, mingw-w64) the
// annotations compile to nothing.
//
//   Mutex mu_;
//   int count_ GUARDED_BY(mu_) = 0;
//   void bumpLocked() REQUIRES(mu_);
//   void bump() EXCLUDES(mu_) { MutexLock lock(mu_); bumpLocked(); }
//
// A wait uses std::condition_variable_any on the MutexLock. Its predicate runs with the lock
// held, which the analysis learns from the lambda's REQUIRES:
//   changed_.wait(lock, [this]() REQUIRES(mu_) { return count_ > 0; });
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define TORVAK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TORVAK_THREAD_ANNOTATION(x)
#endif

// A type that is a lock ("mutex").
#define CAPABILITY(x) TORVAK_THREAD_ANNOTATION(capability(x))
// A type whose objects hold a lock for their scope.
#define SCOPED_CAPABILITY TORVAK_THREAD_ANNOTATION(scoped_lockable)
// A member or variable read and written only with the lock held.
#define GUARDED_BY(x) TORVAK_THREAD_ANNOTATION(guarded_by(x))
// The same for what a pointer points to.
#define PT_GUARDED_BY(x) TORVAK_THREAD_ANNOTATION(pt_guarded_by(x))
// The order of locks taken together: this one before / after those named.
#define ACQUIRED_BEFORE(...) TORVAK_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TORVAK_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// The caller holds the lock (exclusively / at least shared).
#define REQUIRES(...) TORVAK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TORVAK_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The caller must not hold the lock: the function takes it.
#define EXCLUDES(...) TORVAK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes / lets go of the lock and returns so.
#define ACQUIRE(...) TORVAK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TORVAK_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) TORVAK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TORVAK_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// The function takes the lock when it returns the given value.
#define TRY_ACQUIRE(...) TORVAK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// Leaves one function out of the analysis; say at the place why it cannot follow.
#define NO_THREAD_SAFETY_ANALYSIS TORVAK_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace torvak {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope. It may let go and take it again inside the scope (unlock() and
// lock()), which is also what std::condition_variable_any does with it while it waits.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu.lock(); }
  // Takes over a lock the caller has already taken (a try_lock() that succeeded).
  MutexLock(Mutex& mu, std::adopt_lock_t) REQUIRES(mu) : mu_(mu) {}
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    held_ = false;
    mu_.unlock();
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// Many readers or one writer.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex alone for its scope.
class SCOPED_CAPABILITY WriterMutexLock {
 public:
  explicit WriterMutexLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu.lock(); }
  ~WriterMutexLock() RELEASE() { mu_.unlock(); }
  WriterMutexLock(const WriterMutexLock&) = delete;
  WriterMutexLock& operator=(const WriterMutexLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex beside other readers for its scope.
class SCOPED_CAPABILITY ReaderMutexLock {
 public:
  explicit ReaderMutexLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu.lock_shared(); }
  ~ReaderMutexLock() RELEASE() { mu_.unlock_shared(); }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace torvak
