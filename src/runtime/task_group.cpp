#include "runtime/task_group.hpp"

#include <list>
#include <mutex>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/detail/wait_queue.hpp"

namespace runtime {

namespace asio = boost::asio;

namespace {

// One member: its strand, and the signal that cancels it. The signal is only
// ever touched on the strand, where the task itself runs.
struct Member {
  explicit Member(asio::any_io_executor ex) : strand(std::move(ex)) {}
  asio::any_io_executor strand;
  asio::cancellation_signal cancel;
};

bool is_cancellation(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& error) {
    return error.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

struct TaskGroup::Core final : detail::WaitCore {
  std::list<std::shared_ptr<Member>> members;
  bool stopped = false;
  detail::WaitQueue waiters;
  void abandoned(detail::Waiter&) override {}

  // Called by a member's completion, on its strand.
  void finished(std::list<std::shared_ptr<Member>>::iterator member) {
    std::lock_guard lock(mutex);
    members.erase(member);
    if (members.empty()) waiters.wake_all();
  }
};

TaskGroup::TaskGroup() : core_(std::make_shared<Core>()) {}

TaskGroup::~TaskGroup() = default;

bool TaskGroup::spawn(const asio::any_io_executor& ex, asio::awaitable<void> task,
                      ErrorSink on_error) {
  std::lock_guard lock(core_->mutex);
  if (core_->stopped) return false;
  auto member = std::make_shared<Member>(asio::make_strand(ex));
  const auto place = core_->members.insert(core_->members.end(), member);
  // The task starts in a handler posted to its strand, never here: on an
  // io_context thread a new strand runs what is dispatched to it inline, so a
  // start from here would run the task's first step under this lock, and a
  // first step that spawns again (a listener admitting the next connection)
  // would take it twice. Posted while the lock is held, the start queues on the
  // strand ahead of any stop's emit, which then finds the task's slot bound; a
  // task cancelled before its first step would end without ever suspending,
  // and Asio's co_spawn then throws operation_aborted out of the io_context
  // thread.
  asio::post(member->strand, [core = core_, member, place, task = std::move(task),
                              sink = std::move(on_error)]() mutable {
    // On the member's strand: co_spawn runs the first step right here.
    asio::co_spawn(
        member->strand, std::move(task),
        asio::bind_cancellation_slot(member->cancel.slot(),
                                     [core, place, sink = std::move(sink)](std::exception_ptr e) {
                                       const bool stopped_here = e && is_cancellation(e) && [&] {
                                         std::lock_guard lock(core->mutex);
                                         return core->stopped;
                                       }();
                                       if (e && sink && !stopped_here) {
                                         try {
                                           sink(e);
                                         } catch (...) {
                                           // A failing reporter must not take the io_context thread
                                           // down.
                                         }
                                       }
                                       core->finished(place);
                                     }));
  });
  return true;
}

void TaskGroup::stop() {
  std::lock_guard lock(core_->mutex);
  if (core_->stopped) return;
  core_->stopped = true;
  for (const auto& member : core_->members) {
    // On the strand, never beside the task's own steps; a member that has
    // finished meanwhile has an empty slot, and the emit does nothing.
    asio::post(member->strand,
               [member] { member->cancel.emit(asio::cancellation_type::terminal); });
  }
}

bool TaskGroup::stopped() const {
  std::lock_guard lock(core_->mutex);
  return core_->stopped;
}

std::size_t TaskGroup::size() const {
  std::lock_guard lock(core_->mutex);
  return core_->members.size();
}

asio::awaitable<void> TaskGroup::wait() {
  auto core = core_;
  detail::Wait wait(*core, core->waiters, co_await asio::this_coro::executor);
  {
    std::lock_guard lock(core->mutex);
    if (core->members.empty()) co_return;
    wait.enqueue();
  }
  co_await wait.woken();
}

}  // namespace runtime
