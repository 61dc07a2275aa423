#pragma once
// Admission semaphores: permits are only ever taken without waiting, and a permit is
// returned when its RAII holder is destroyed. A refusal is the caller's to report
// ("too many pairing attempts", a dropped connection, ...).
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

namespace runtime {

class Semaphore {
  using Counter = std::atomic<std::size_t>;

 public:
  // One admitted thing; returns its permit when destroyed. Movable, not copyable. It
  // keeps the counter alive, so it may outlive the Semaphore.
  class Permit {
   public:
    Permit(Permit&& other) noexcept : counter_(std::move(other.counter_)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        counter_ = std::move(other.counter_);
      }
      return *this;
    }
    ~Permit() { release(); }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<Counter> counter) : counter_(std::move(counter)) {}
    void release() {
      if (counter_) counter_->fetch_add(1, std::memory_order_release);
      counter_.reset();
    }
    std::shared_ptr<Counter> counter_;
  };

  explicit Semaphore(std::size_t permits) : free_(std::make_shared<Counter>(permits)) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // A permit when one is free, else nothing; never waits.
  std::optional<Permit> try_acquire() {
    std::size_t n = free_->load(std::memory_order_relaxed);
    while (n > 0) {
      if (free_->compare_exchange_weak(n, n - 1, std::memory_order_acquire,
                                       std::memory_order_relaxed))
        return Permit(free_);
    }
    return std::nullopt;
  }
  std::size_t available() const { return free_->load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<Counter> free_;
};

}  // namespace runtime
