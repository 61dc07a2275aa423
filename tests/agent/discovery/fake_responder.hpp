#pragma once
// A responder that announces nothing: it keeps the records it was given, refuses
// what a test tells it to, and delivers the events a test posts (from any thread)
// through the same queue the real responder uses.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/discovery/responder.hpp"
#include "protocol/error.hpp"

namespace discovery_test {

class FakeResponder final : public discovery::Responder {
 public:
  enum class Stop { reply, silent, refuse, close_without_reply };

  explicit FakeResponder(const boost::asio::any_io_executor& ex) : executor_(ex) {}

  std::string host_name;  // as the maker was given it

  void register_service(const discovery::ServiceRecord& record) override {
    std::lock_guard lock(mutex_);
    if (failing_registers_ > 0) {
      --failing_registers_;
      throw tavorin::Error("record refused");
    }
    registrations_.push_back(record);
  }

  runtime::Receiver<discovery::Event> browse(std::string_view type) override {
    std::lock_guard lock(mutex_);
    if (refuse_browse_) throw tavorin::Error("browser refused");
    browsed_ = std::string(type);
    auto [sender, receiver] = runtime::make_channel<discovery::Event>(4);
    queue_.emplace(executor_, std::move(sender));
    return std::move(receiver);
  }

  runtime::Receiver<discovery::Stopped> shutdown() override {
    std::lock_guard lock(mutex_);
    ++shutdown_requests_;
    if (stop_ == Stop::refuse) throw tavorin::Error("shutdown refused");
    auto [sender, receiver] = runtime::make_channel<discovery::Stopped>(1);
    if (stop_ == Stop::reply) sender.try_send({});
    if (stop_ == Stop::silent) kept_reply_.emplace(std::move(sender));
    if (queue_) queue_->close();
    return std::move(receiver);
  }

  // From any thread.
  void post(discovery::Event event) {
    std::lock_guard lock(mutex_);
    queue_->push(std::move(event));
  }
  void close_events() {
    std::lock_guard lock(mutex_);
    queue_->close();
  }

  void fail_next_registers(int n) {
    std::lock_guard lock(mutex_);
    failing_registers_ = n;
  }
  void refuse_browse() {
    std::lock_guard lock(mutex_);
    refuse_browse_ = true;
  }
  void stop_with(Stop stop) {
    std::lock_guard lock(mutex_);
    stop_ = stop;
  }
  std::vector<discovery::ServiceRecord> registrations() const {
    std::lock_guard lock(mutex_);
    return registrations_;
  }
  std::string browsed() const {
    std::lock_guard lock(mutex_);
    return browsed_;
  }
  int shutdown_requests() const {
    std::lock_guard lock(mutex_);
    return shutdown_requests_;
  }

 private:
  const boost::asio::any_io_executor executor_;
  mutable std::mutex mutex_;
  std::vector<discovery::ServiceRecord> registrations_;
  std::string browsed_;
  int failing_registers_ = 0;
  bool refuse_browse_ = false;
  Stop stop_ = Stop::reply;
  int shutdown_requests_ = 0;
  std::optional<discovery::EventQueue> queue_;
  std::optional<runtime::Sender<discovery::Stopped>> kept_reply_;
};

// A maker that creates one fake or refuses to. It keeps no handle of its own, so
// a test sees when the last one is gone.
struct FakeMaker {
  std::weak_ptr<FakeResponder> made;
  bool refuse = false;
  std::function<void(FakeResponder&)> prepare;

  discovery::Maker maker() {
    return [this](const boost::asio::any_io_executor& ex,
                  std::string_view host_name) -> std::shared_ptr<discovery::Responder> {
      if (refuse) throw tavorin::Error("port 5353 is taken");
      auto fake = std::make_shared<FakeResponder>(ex);
      fake->host_name = std::string(host_name);
      if (prepare) prepare(*fake);
      made = fake;
      return fake;
    };
  }
};

}  // namespace discovery_test
