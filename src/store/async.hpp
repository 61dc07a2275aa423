#pragma once
// The store's asynchronous face for the Asio runtime. A call queues one job
// for the database worker and suspends; the worker completes it through the
// caller's executor, so no runtime thread ever waits on the database.
#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "store/store.hpp"

namespace store {

namespace detail {

template <class R>
struct Signature {
  using type = void(std::exception_ptr, R);
};
template <>
struct Signature<void> {
  using type = void(std::exception_ptr);
};

template <class F, class R, class Handler>
class AsyncJob final : public Job {
 public:
  AsyncJob(F fn, Handler handler)
      : fn_(std::move(fn)),
        handler_(std::move(handler)),
        work_(boost::asio::get_associated_executor(handler_, boost::asio::system_executor())) {}

  void run(Session& session) noexcept override { deliver(invoke<R>(fn_, session)); }
  void expire() noexcept override { deliver(timed_out<R>()); }

 private:
  // Completes the handler on its own executor; the exception object is made
  // there too, so none crosses threads.
  void deliver(Outcome<R> outcome) noexcept {
    auto executor = work_.get_executor();
    boost::asio::post(
        executor, [handler = std::move(handler_), outcome = std::move(outcome)]() mutable {
          std::exception_ptr error;
          if (outcome.failure) error = outcome.failure->to_exception_ptr();
          if constexpr (std::is_void_v<R>) {
            std::move(handler)(error);
          } else {
            std::move(handler)(error, outcome.value ? std::move(*outcome.value) : R{});
          }
        });
    work_.reset();
  }

  F fn_;
  Handler handler_;
  boost::asio::executor_work_guard<
      boost::asio::associated_executor_t<Handler, boost::asio::system_executor>>
      work_;
};

}  // namespace detail

// Runs `fn(Session&)` as one job on the database worker and completes `token`
// with (exception_ptr[, result]) on the token's executor. `fn` is destroyed on
// the worker after the outcome went to the caller, who may have let go of
// every other handle by then: it must not keep a handle on the store (a
// `Store`, or whatever holds one) past its run, or the worker joins itself.
template <class F, class Token>
auto async_run(const Store& store, F fn, Token&& token) {
  using R = std::invoke_result_t<F&, Session&>;
  using Sig = typename detail::Signature<R>::type;
  return boost::asio::async_initiate<Token, Sig>(
      [](auto handler, const Store& s, F f) {
        using Handler = decltype(handler);
        s.submit(
            std::make_unique<detail::AsyncJob<F, R, Handler>>(std::move(f), std::move(handler)));
      },
      token, std::cref(store), std::move(fn));
}

// The coroutine form: co_await store::run_async(store, [](Session& s) { ... }).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&, Session&>> run_async(Store store, F fn) {
  co_return co_await async_run(store, std::move(fn), boost::asio::use_awaitable);
}

// The typed operations, each one job. Arguments are taken by value: they live
// in the coroutine frame while the job waits.
class AsyncStore {
 public:
  explicit AsyncStore(Store store) : store_(std::move(store)) {}
  const Store& store() const { return store_; }

  template <class T>
  boost::asio::awaitable<std::optional<T>> get(std::string key) const {
    return run_async(store_, [key = std::move(key)](Session& s) { return s.get<T>(key); });
  }
  template <class T>
  boost::asio::awaitable<void> put(std::string key, const T& value) const {
    return put_json(std::move(key), protocol::to_json(value));
  }
  boost::asio::awaitable<std::optional<std::string>> get_json(std::string key) const;
  boost::asio::awaitable<void> put_json(std::string key, std::string json) const;

  boost::asio::awaitable<std::vector<protocol::Message>> messages(std::string peer_id) const;
  boost::asio::awaitable<protocol::Message> message(std::string id) const;
  boost::asio::awaitable<int64_t> insert_message(protocol::Message message) const;
  boost::asio::awaitable<void> save_message(protocol::Message message) const;
  boost::asio::awaitable<void> save_message_unsynced(protocol::Message message) const;
  boost::asio::awaitable<void> recover_messages() const;

  boost::asio::awaitable<std::vector<protocol::Transfer>> transfers() const;
  boost::asio::awaitable<protocol::Transfer> transfer(std::string id) const;
  boost::asio::awaitable<bool> transfer_exists(std::string id) const;
  boost::asio::awaitable<void> save_transfer(protocol::Transfer transfer) const;
  boost::asio::awaitable<std::optional<OfferOutcome>> receive_offer(protocol::Transfer offer,
                                                                    uint64_t max_file_size,
                                                                    bool retry) const;
  boost::asio::awaitable<std::optional<RemovedTransfer>> removed_transfer(std::string id) const;

  boost::asio::awaitable<void> reserve(protocol::Transfer transfer) const;
  boost::asio::awaitable<int64_t> reserve_upload(std::string upload_id, uint64_t size) const;
  boost::asio::awaitable<uint64_t> reserve_upload_up_to(std::string upload_id, uint64_t minimum,
                                                        uint64_t maximum) const;
  boost::asio::awaitable<void> release_upload(std::string upload_id) const;
  boost::asio::awaitable<void> finish_upload(protocol::Transfer transfer) const;
  boost::asio::awaitable<void> release_all_uploads() const;

  boost::asio::awaitable<std::optional<protocol::Trust>> trust(std::string device_id) const;
  boost::asio::awaitable<protocol::Trust> trusted(std::string device_id) const;
  boost::asio::awaitable<std::vector<protocol::Trust>> trusts() const;
  boost::asio::awaitable<void> pin(protocol::Device device, std::string key) const;
  boost::asio::awaitable<void> save_trust(protocol::Trust trust) const;
  boost::asio::awaitable<void> revoke(std::string device_id) const;

 private:
  Store store_;
};

}  // namespace store
