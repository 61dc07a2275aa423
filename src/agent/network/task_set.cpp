#include "agent/network/task_set.hpp"

#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/notify.hpp"

namespace network {

namespace asio = boost::asio;

namespace {

// A running task's way to be aborted: its cancellation signal may only be
// emitted on the strand the task runs on.
struct Abort {
  explicit Abort(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
};

}  // namespace

struct TaskSet::Core {
  std::mutex mutex;
  std::deque<std::exception_ptr> finished;
  std::map<std::size_t, std::shared_ptr<Abort>> running;
  std::size_t next_id = 0;
  runtime::Notify done;

  std::optional<std::exception_ptr> take() {
    std::lock_guard lock(mutex);
    if (finished.empty()) return std::nullopt;
    auto result = finished.front();
    finished.pop_front();
    return result;
  }
};

TaskSet::TaskSet(asio::any_io_executor executor)
    : executor_(std::move(executor)), core_(std::make_shared<Core>()) {}

TaskSet::~TaskSet() {
  std::map<std::size_t, std::shared_ptr<Abort>> running;
  {
    std::lock_guard lock(core_->mutex);
    running.swap(core_->running);
  }
  for (auto& [id, abort] : running) {
    asio::post(abort->strand, [abort] { abort->signal.emit(asio::cancellation_type::terminal); });
  }
}

void TaskSet::spawn(asio::awaitable<void> task) {
  auto abort = std::make_shared<Abort>(asio::make_strand(executor_));
  std::size_t id = 0;
  {
    std::lock_guard lock(core_->mutex);
    id = core_->next_id++;
    core_->running.emplace(id, abort);
  }
  asio::co_spawn(abort->strand, std::move(task),
                 asio::bind_cancellation_slot(abort->signal.slot(),
                                              [core = core_, abort, id](std::exception_ptr e) {
                                                {
                                                  std::lock_guard lock(core->mutex);
                                                  core->running.erase(id);
                                                  core->finished.push_back(e);
                                                }
                                                core->done.notify_all();
                                              }));
}

bool TaskSet::empty() const {
  std::lock_guard lock(core_->mutex);
  return core_->running.empty() && core_->finished.empty();
}

std::optional<std::exception_ptr> TaskSet::try_next() {
  return core_->take();
}

asio::awaitable<std::exception_ptr> TaskSet::next() {
  auto core = core_;
  for (;;) {
    const auto ticket = core->done.listen();
    if (auto result = core->take()) co_return *result;
    co_await core->done.wait(ticket);
  }
}

}  // namespace network
