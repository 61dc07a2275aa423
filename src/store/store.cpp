/*
 * Opens the SQLite file, brings its schema and per-peer counts up to date on the calling thread,
 * and wraps the connection in a Pool of connection, Session and Worker that every Store copy
 * shares. Most operations forward to the Session method of the same name by passing a lambda to
 * run(), which queues it as one job and blocks until the worker returns its value or failure.
 * writes() and stop_waiting() reach the connection directly, without a job.
 */
#include "store/store.hpp"

#include <iterator>
#include <string>

#include "store/database.hpp"
#include "store/schema.hpp"

namespace store {

// The pool of one connection. Members end in reverse order: the worker first
// (after running what is still queued), then the session, then the connection.
struct Store::Pool {
  // Members are built in declaration order: db is set before session binds to *db, and session
  // exists before the worker starts its threads. Reordering the declarations would hand them a
  // null or unbuilt object.
  Pool(std::unique_ptr<Database> database, std::filesystem::path spool,
       std::chrono::milliseconds pool_wait)
      : db(std::move(database)), session(*db, std::move(spool)), worker(session, pool_wait) {}
  std::unique_ptr<Database> db;
  Session session;
  Worker worker;
};

namespace {

// Makes the per-peer counts whole when any of their parts is missing: a file
// of an earlier release, or one that lost a trigger. One transaction, so a
// crash leaves either the old file or the whole table.
void make_peer_counts_whole(Database& db) {
  Transaction tx(db);
  db.execute(std::string(kEarlierPeerRows).c_str());
  int64_t present = 0;
  // Each name in kPeerCountsParts adds 1 when sqlite_master holds it and 0 otherwise. With three
  // parts and one trigger lost, present ends at 2.
  for (const std::string_view part : kPeerCountsParts) {
    auto st = db.prepare("SELECT COUNT(*) FROM sqlite_master WHERE name=?");
    st.bind(1, part);
    st.step();
    present += st.int64(0);
  }
  // The script runs only when at least one part is absent, so a file that already has them all is
  // left as it is.
  if (present != static_cast<int64_t>(std::size(kPeerCountsParts)))
    db.execute(std::string(kPeerCountsScript).c_str());
  tx.commit();
}

}  // namespace

Store Store::open(const std::filesystem::path& path, Options options) {
  // The BusyWait is shared with the connection and reached later through waits(), which lets
  // stop_waiting() shorten lock waits from any thread.
  auto db = Database::open(path, std::make_shared<BusyWait>(options.busy_wait, options.stop_wait));
  // These run before the Pool and its worker exist, so no job can see a half-built file.
  db->execute(std::string(kSchemaScript).c_str());
  db->execute(std::string(kRoomIndexes).c_str());
  make_peer_counts_whole(*db);
  // For "/data/agent.db" the spool is "/data/spool". For a bare "agent.db", parent_path() is empty
  // and the spool becomes "./spool".
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  auto spool = folder / "spool";
  auto pool = std::make_shared<Pool>(std::move(db), spool, options.pool_wait);
  return Store(std::move(spool), std::move(pool));
}

void Store::submit(std::unique_ptr<Job> job) const {
  pool_->worker.submit(std::move(job));
}

bool Store::wait_idle(std::chrono::milliseconds limit) const {
  return pool_->worker.wait_idle(limit);
}

// Reads the count straight from the connection on the calling thread, so it never waits behind
// queued jobs.
uint64_t Store::writes(Table table) const {
  return pool_->db->writes(table);
}

// Goes to the BusyWait rather than through a job, so it takes effect even while the worker is held
// in a lock wait.
void Store::stop_waiting() const {
  pool_->db->waits()->stop();
}

void Store::observe_saves(Database::SaveObserver observer) const {
  // Capturing by reference is sound because run() does not return until the job has run or
  // expired. The observer is moved only if the job runs.
  run([&](Session& s) { s.db().observe_saves(std::move(observer)); });
}

bool Store::on_worker_thread() const {
  return pool_->worker.on_worker_thread();
}

std::optional<std::string> Store::get_json(std::string_view key) const {
  return run([&](Session& s) { return s.get_json(key); });
}
void Store::put_json(std::string_view key, std::string_view json) const {
  run([&](Session& s) { s.put_json(key, json); });
}

std::vector<protocol::Message> Store::messages(std::string_view peer_id) const {
  return run([&](Session& s) { return s.messages(peer_id); });
}
std::vector<protocol::Message> Store::all_messages() const {
  return run([&](Session& s) { return s.all_messages(); });
}
protocol::Message Store::message(std::string_view id) const {
  return run([&](Session& s) { return s.message(id); });
}
int64_t Store::insert_message(const protocol::Message& message) const {
  return run([&](Session& s) { return s.insert_message(message); });
}
void Store::save_message(const protocol::Message& message) const {
  run([&](Session& s) { s.save_message(message); });
}

void Store::recover_messages() const {
  run([](Session& s) { s.recover_messages(); });
}

std::vector<protocol::Transfer> Store::transfers() const {
  return run([&](Session& s) { return s.transfers(); });
}
protocol::Transfer Store::transfer(std::string_view id) const {
  return run([&](Session& s) { return s.transfer(id); });
}
bool Store::transfer_exists(std::string_view id) const {
  return run([&](Session& s) { return s.transfer_exists(id); });
}
void Store::save_transfer(const protocol::Transfer& transfer) const {
  run([&](Session& s) { s.save_transfer(transfer); });
}
std::optional<OfferOutcome> Store::receive_offer(const protocol::Transfer& offer,
                                                 uint64_t max_file_size, bool retry) const {
  return run([&](Session& s) { return s.receive_offer(offer, max_file_size, retry); });
}

void Store::reserve(const protocol::Transfer& transfer) const {
  run([&](Session& s) { s.reserve(transfer); });
}
int64_t Store::reserve_upload(std::string_view upload_id, uint64_t size) const {
  return run([&](Session& s) { return s.reserve_upload(upload_id, size); });
}
uint64_t Store::reserve_upload_up_to(std::string_view upload_id, uint64_t minimum,
                                     uint64_t maximum) const {
  return run([&](Session& s) { return s.reserve_upload_up_to(upload_id, minimum, maximum); });
}
void Store::release_upload(std::string_view upload_id) const {
  run([&](Session& s) { s.release_upload(upload_id); });
}
void Store::finish_upload(const protocol::Transfer& transfer) const {
  run([&](Session& s) { s.finish_upload(transfer); });
}
void Store::release_all_uploads() const {
  run([&](Session& s) { s.release_all_uploads(); });
}

std::optional<protocol::Trust> Store::trust(std::string_view device_id) const {
  return run([&](Session& s) { return s.trust(device_id); });
}
protocol::Trust Store::trusted(std::string_view device_id) const {
  return run([&](Session& s) { return s.trusted(device_id); });
}
std::vector<protocol::Trust> Store::trusts() const {
  return run([&](Session& s) { return s.trusts(); });
}
void Store::pin(const protocol::Device& device, std::string_view key) const {
  run([&](Session& s) { s.pin(device, key); });
}
void Store::save_trust(const protocol::Trust& trust) const {
  run([&](Session& s) { s.save_trust(trust); });
}
void Store::revoke(std::string_view device_id) const {
  run([&](Session& s) { s.revoke(device_id); });
}

}  // namespace store
