// The one owner of a kernel handle in the driver.
#pragma once

#include <windows.h>

#include <utility>

namespace uidriver {

// Closes its handle on destruction and can be moved but not copied, so no handle is closed twice.
// Move assignment swaps, leaving the old handle to be closed by the other object.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE value) : value_(value) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    std::swap(value_, other.value_);
    return *this;
  }
  ~Handle() {
    if (valid()) CloseHandle(value_);
  }

  HANDLE get() const { return value_; }
  // Both values mean failure: CreateEventW returns null, CreateFileW returns INVALID_HANDLE_VALUE.
  bool valid() const { return value_ != nullptr && value_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE value_ = nullptr;
};

}  // namespace uidriver
