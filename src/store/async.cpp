/*
 * Turns each blocking Session operation into an awaitable by copying its arguments into a lambda
 * and passing it to run_async, which queues the lambda as one job on the database worker.
 * run_async is a coroutine that keeps its own copy of the Store and the lambda, so nothing is
 * queued until the returned awaitable is first co_awaited, and the caller's arguments may go out
 * of scope at once. The lambda runs on the worker against its Session. Its result, or the
 * exception it threw, comes back on the awaiting coroutine's executor and is returned or thrown
 * from the co_await.
 */
#include "store/async.hpp"

// These are plain functions that hand their arguments to the lambda and return
// run_async's awaitable: a lambda capturing a coroutine's own parameters is
// miscompiled by g++ 12.

namespace store {

using boost::asio::awaitable;
using protocol::Message;
using protocol::Transfer;
using protocol::Trust;

awaitable<std::optional<std::string>> AsyncStore::get_json(std::string key) const {
  // Each call is its own job: two calls awaited one after the other make two separate trips to the
  // worker.
  return run_async(store_, [=](Session& s) { return s.get_json(key); });
}
awaitable<void> AsyncStore::put_json(std::string key, std::string json) const {
  return run_async(store_, [=](Session& s) { s.put_json(key, json); });
}

awaitable<std::vector<Message>> AsyncStore::messages(std::string peer_id) const {
  return run_async(store_, [=](Session& s) { return s.messages(peer_id); });
}
awaitable<Message> AsyncStore::message(std::string id) const {
  return run_async(store_, [=](Session& s) { return s.message(id); });
}
// If the job fails, the handler gets a default int64_t next to the error, so the co_await throws
// and that value is never returned.
awaitable<int64_t> AsyncStore::insert_message(Message message) const {
  return run_async(store_, [=](Session& s) { return s.insert_message(message); });
}
awaitable<void> AsyncStore::save_message(Message message) const {
  return run_async(store_, [=](Session& s) { s.save_message(message); });
}

awaitable<void> AsyncStore::save_message_unsynced(Message message) const {
  return run_async(store_, [=](Session& s) { s.save_message_unsynced(message); });
}

awaitable<void> AsyncStore::recover_messages() const {
  return run_async(store_, [](Session& s) { s.recover_messages(); });
}

awaitable<std::vector<Transfer>> AsyncStore::transfers() const {
  return run_async(store_, [](Session& s) { return s.transfers(); });
}
awaitable<Transfer> AsyncStore::transfer(std::string id) const {
  return run_async(store_, [=](Session& s) { return s.transfer(id); });
}
awaitable<bool> AsyncStore::transfer_exists(std::string id) const {
  return run_async(store_, [=](Session& s) { return s.transfer_exists(id); });
}
awaitable<void> AsyncStore::save_transfer(Transfer transfer) const {
  return run_async(store_, [=](Session& s) { s.save_transfer(transfer); });
}
// All three arguments are copied into the job. An empty optional is what Session::receive_offer
// returned; a failure arrives as an exception instead.
awaitable<std::optional<OfferOutcome>> AsyncStore::receive_offer(Transfer offer,
                                                                 uint64_t max_file_size,
                                                                 bool retry) const {
  return run_async(store_,
                   [=](Session& s) { return s.receive_offer(offer, max_file_size, retry); });
}

awaitable<std::optional<RemovedTransfer>> AsyncStore::removed_transfer(std::string id) const {
  return run_async(store_, [=](Session& s) { return s.removed_transfer(id); });
}

awaitable<void> AsyncStore::reserve(Transfer transfer) const {
  return run_async(store_, [=](Session& s) { s.reserve(transfer); });
}
awaitable<int64_t> AsyncStore::reserve_upload(std::string upload_id, uint64_t size) const {
  return run_async(store_, [=](Session& s) { return s.reserve_upload(upload_id, size); });
}
// minimum and maximum are passed through as given, with no check here that one is below the other.
awaitable<uint64_t> AsyncStore::reserve_upload_up_to(std::string upload_id, uint64_t minimum,
                                                     uint64_t maximum) const {
  return run_async(store_,
                   [=](Session& s) { return s.reserve_upload_up_to(upload_id, minimum, maximum); });
}
awaitable<void> AsyncStore::release_upload(std::string upload_id) const {
  return run_async(store_, [=](Session& s) { s.release_upload(upload_id); });
}
awaitable<void> AsyncStore::finish_upload(Transfer transfer) const {
  return run_async(store_, [=](Session& s) { s.finish_upload(transfer); });
}
awaitable<void> AsyncStore::release_all_uploads() const {
  return run_async(store_, [](Session& s) { s.release_all_uploads(); });
}

awaitable<std::optional<Trust>> AsyncStore::trust(std::string device_id) const {
  return run_async(store_, [=](Session& s) { return s.trust(device_id); });
}
// Returns a plain Trust rather than an optional, so whatever Session::trusted does when there is
// none reaches the caller as that value or as an exception from the co_await.
awaitable<Trust> AsyncStore::trusted(std::string device_id) const {
  return run_async(store_, [=](Session& s) { return s.trusted(device_id); });
}
awaitable<std::vector<Trust>> AsyncStore::trusts() const {
  return run_async(store_, [](Session& s) { return s.trusts(); });
}
awaitable<void> AsyncStore::pin(protocol::Device device, std::string key) const {
  return run_async(store_, [=](Session& s) { s.pin(device, key); });
}
awaitable<void> AsyncStore::save_trust(Trust trust) const {
  return run_async(store_, [=](Session& s) { s.save_trust(trust); });
}
awaitable<void> AsyncStore::revoke(std::string device_id) const {
  // Completes with no value; only an exception at the co_await tells the caller the job failed.
  return run_async(store_, [=](Session& s) { s.revoke(device_id); });
}

}  // namespace store
