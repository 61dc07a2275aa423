#include "agent/network/task_set.hpp"

#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <boost/system/system_error.hpp>

#include "runtime/notify.hpp"
#include "runtime/race.hpp"

namespace network {

namespace asio = boost::asio;

namespace {

// A task's way to be aborted from any thread: a notification that the task,
// raced against it, turns into its own cancellation on its own strand.
struct Abort {
  runtime::Notify signal;
  runtime::Notify::Ticket ticket = signal.listen();
};

asio::awaitable<void> abortable(asio::awaitable<void> task, std::shared_ptr<Abort> abort) {
  auto result = co_await runtime::race(std::move(task), abort->signal.wait(abort->ticket));
  if (result.first == 1) throw boost::system::system_error(asio::error::operation_aborted);
  if (result.errors[0]) std::rethrow_exception(result.errors[0]);
}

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
  for (auto& [id, abort] : running) abort->signal.notify_all();
}

void TaskSet::spawn(asio::awaitable<void> task) {
  auto abort = std::make_shared<Abort>();
  std::size_t id = 0;
  {
    std::lock_guard lock(core_->mutex);
    id = core_->next_id++;
    core_->running.emplace(id, abort);
  }
  // Started from a handler of its own: a new strand's dispatch would run the
  // task's first step inside this call, under whatever lock the caller holds.
  // An abort before the start is still seen: its ticket was taken above.
  const auto strand = asio::make_strand(executor_);
  asio::post(strand,
             [strand, core = core_, id, task = abortable(std::move(task), abort)]() mutable {
               asio::co_spawn(strand, std::move(task), [core, id](std::exception_ptr e) {
                 {
                   std::lock_guard lock(core->mutex);
                   core->running.erase(id);
                   core->finished.push_back(e);
                 }
                 core->done.notify_all();
               });
             });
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
