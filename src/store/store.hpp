#pragma once
// The persistent store: the agent's one SQLite connection, owned by one
// database worker thread that runs store operations first come, first served.
// `Store` is a cheap handle: copies share the connection, which closes when
// the last copy goes. This is the synchronous face, for start-up and tests; it
// blocks the calling thread. Code on the Asio runtime uses store/async.hpp.
// A job of the asynchronous face hands its outcome to its caller's io_context from
// the worker thread: whoever destroys such an io_context first stops its threads
// (so nothing asks for more), then waits for wait_idle(), and only then lets it go.
// Dropping what it takes to be the last handle is no such wait: a job in flight
// holds handles of its own.
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/records.hpp"
#include "store/database.hpp"
#include "store/limits.hpp"
#include "store/session.hpp"
#include "store/worker.hpp"

namespace store {

struct Options {
  // How long an operation waits for the connection before it fails with
  // "pool timed out while waiting for an open connection".
  std::chrono::milliseconds pool_wait = std::chrono::seconds(30);
  // How long a statement waits for a lock another program holds on the file
  // before it fails with "database is locked"; once stop_waiting() was
  // called, no longer than `stop_wait` after that call (BusyWait).
  std::chrono::milliseconds busy_wait = BusyWait::kNormal;
  std::chrono::milliseconds stop_wait = BusyWait::kAtStop;
};

class Store {
 public:
  // Opens or creates the database file and applies the schema. The spool
  // folder is the database file's folder joined with "spool" ("." when the
  // path has no folder); it is not created here.
  static Store open(const std::filesystem::path& path, Options options = {});

  const std::filesystem::path& spool() const { return spool_; }

  // Runs `fn(Session&)` as one job on the worker and returns its result or
  // rethrows its exception. Must not be called from inside a job.
  template <class F>
  std::invoke_result_t<F&, Session&> run(F&& fn) const;

  // Hands a job to the worker queue (the building block of both faces).
  void submit(std::unique_ptr<Job> job) const;

  // Waits at most `limit` until no job is queued or running and every one submitted
  // has handed over its outcome; true when none is left. Jobs submitted meanwhile
  // are waited for too.
  bool wait_idle(std::chrono::milliseconds limit) const;
  // A stop began: from now on the store gives up waiting for a lock another
  // program holds within Options::stop_wait, so that its work ends in time.
  // Safe on any thread, and from inside a job.
  void stop_waiting() const;
  // Observes the connection without holding it open: expired once every handle has
  // gone. Lets an owner check that it held the last one.
  std::weak_ptr<const void> watch() const { return pool_; }

  // --- Key-value rows ---
  template <class T>
  std::optional<T> get(std::string_view key) const {
    return run([&](Session& s) { return s.get<T>(key); });
  }
  template <class T>
  void put(std::string_view key, const T& value) const {
    std::string json = protocol::to_json(value);
    run([&](Session& s) { s.put_json(key, json); });
  }
  std::optional<std::string> get_json(std::string_view key) const;
  void put_json(std::string_view key, std::string_view json) const;

  // --- Messages ---
  std::vector<protocol::Message> messages(std::string_view peer_id) const;
  std::vector<protocol::Message> all_messages() const;
  protocol::Message message(std::string_view id) const;
  // Returns the oldest finished messages deleted to make room (session.hpp).
  int64_t insert_message(const protocol::Message& message) const;
  void save_message(const protocol::Message& message) const;
  void recover_messages() const;

  // --- Transfers ---
  std::vector<protocol::Transfer> transfers() const;
  protocol::Transfer transfer(std::string_view id) const;
  bool transfer_exists(std::string_view id) const;
  void save_transfer(const protocol::Transfer& transfer) const;
  std::optional<OfferOutcome> receive_offer(const protocol::Transfer& offer, uint64_t max_file_size,
                                            bool retry) const;

  // --- Quota and upload reservations ---
  uint64_t reserved_bytes(const protocol::Transfer& transfer,
                          const std::optional<protocol::Settings>& settings) const {
    return store::reserved_bytes(spool_, transfer, settings);
  }
  void reserve(const protocol::Transfer& transfer) const;
  // Returns the oldest finished transfers deleted to make room (session.hpp).
  int64_t reserve_upload(std::string_view upload_id, uint64_t size) const;
  uint64_t reserve_upload_up_to(std::string_view upload_id, uint64_t minimum,
                                uint64_t maximum) const;
  void release_upload(std::string_view upload_id) const;
  void finish_upload(const protocol::Transfer& transfer) const;
  void release_all_uploads() const;

  // --- Trust ---
  std::optional<protocol::Trust> trust(std::string_view device_id) const;
  protocol::Trust trusted(std::string_view device_id) const;
  std::vector<protocol::Trust> trusts() const;
  void pin(const protocol::Device& device, std::string_view key) const;
  void save_trust(const protocol::Trust& trust) const;
  void revoke(std::string_view device_id) const;

  // --- Write counts ---
  // Rows written to `table` since the store opened (Database::writes). Safe on
  // any thread. A row read in a job together with this count is still what the
  // store holds for as long as the count has not moved.
  uint64_t writes(Table table) const;

  // --- Refused saves ---
  // Installs the observer of writes refused for a cause outside them (a full
  // disk, a lock held by another program...), and of the first commit after
  // them (Database::SaveObserver), replacing the one before. One job: blocks
  // until the worker has it, so every later job reports to it.
  void observe_saves(Database::SaveObserver observer) const;

 private:
  struct Pool;
  Store(std::filesystem::path spool, std::shared_ptr<Pool> pool)
      : spool_(std::move(spool)), pool_(std::move(pool)) {}
  bool on_worker_thread() const;

  std::filesystem::path spool_;
  std::shared_ptr<Pool> pool_;
};

namespace detail {

// What a job produced: its value, or the failure to throw in the caller.
template <class R>
struct Outcome {
  std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> value;
  std::optional<Failure> failure;
};

template <class R, class F>
Outcome<R> invoke(F& fn, Session& session) noexcept {
  Outcome<R> outcome;
  try {
    if constexpr (std::is_void_v<R>) {
      fn(session);
      outcome.value.emplace();
    } else {
      outcome.value.emplace(fn(session));
    }
  } catch (...) {
    outcome.failure = Failure::current();
  }
  return outcome;
}

template <class R>
Outcome<R> timed_out() {
  return Outcome<R>{std::nullopt, Failure(tavorin::Error(kPoolTimeout))};
}

template <class F, class R>
class BlockingJob final : public Job {
 public:
  explicit BlockingJob(F& fn) : fn_(fn) {}
  std::future<Outcome<R>> result() { return promise_.get_future(); }

  void run(Session& session) noexcept override { promise_.set_value(invoke<R>(fn_, session)); }
  void expire() noexcept override { promise_.set_value(timed_out<R>()); }

 private:
  F& fn_;
  std::promise<Outcome<R>> promise_;
};

}  // namespace detail

template <class F>
std::invoke_result_t<F&, Session&> Store::run(F&& fn) const {
  using R = std::invoke_result_t<F&, Session&>;
  // The worker would wait for itself.
  if (on_worker_thread()) throw std::logic_error("store call from inside a store job");
  auto job = std::make_unique<detail::BlockingJob<std::remove_reference_t<F>, R>>(fn);
  auto result = job->result();
  submit(std::move(job));
  auto outcome = result.get();
  if (outcome.failure) outcome.failure->raise();
  if constexpr (!std::is_void_v<R>) return std::move(*outcome.value);
}

}  // namespace store
