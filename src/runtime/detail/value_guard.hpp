#pragma once
// Access to a value for as long as a lock guard is held.
#include <utility>

namespace runtime::detail {

template <typename LockGuard, typename T>
class ValueGuard {
 public:
  ValueGuard(LockGuard lock, T* value) : lock_(std::move(lock)), value_(value) {}
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  LockGuard lock_;
  T* value_;
};

}  // namespace runtime::detail
