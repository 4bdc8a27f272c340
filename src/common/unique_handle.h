// One move-only owner for every kind of OS handle. A kind is a traits struct with the handle
// Type, its invalid() value and close(). Moving or resetting closes the old value.
#pragma once

#include <utility>

namespace torvak {

template <typename Traits>
class UniqueHandle {
 public:
  using Type = typename Traits::Type;

  UniqueHandle() = default;
  explicit UniqueHandle(Type value) : value_(value) {}
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& other) noexcept : value_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueHandle() { reset(); }

  Type get() const { return value_; }
  bool valid() const { return value_ != Traits::invalid(); }
  explicit operator bool() const { return valid(); }
  Type release() { return std::exchange(value_, Traits::invalid()); }
  // For an API that hands a new handle back through an out-parameter: closes the one held and
  // gives the place to write the new one to.
  Type* put() {
    reset();
    return &value_;
  }
  void reset(Type value = Traits::invalid()) {
    Type old = std::exchange(value_, value);
    if (old != Traits::invalid()) Traits::close(old);
  }

 private:
  Type value_ = Traits::invalid();
};

}  // namespace torvak
