// Prepares a data directory for run_transfer.sh before the agent starts: a
// paired peer, one completed incoming transfer whose published file is the
// given file (hard-linked into the download folder), and optionally more
// finished transfer rows, which every reservation step of an upload reads.
//
//   http_seed_bench <data-dir> <file> [extra-rows]
//
// Prints the peer id and the transfer id, one per line.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "agent/files/primitives.hpp"
#include "protocol/ids.hpp"
#include "protocol/records.hpp"
#include "store/database.hpp"
#include "store/session.hpp"
#include "store/store.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <data-dir> <file> [extra-rows]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path data_dir = argv[1];
  const std::filesystem::path file = argv[2];
  const long extra = argc > 3 ? std::atol(argv[3]) : 0;
  std::filesystem::create_directories(data_dir / "downloads");
  std::filesystem::create_directories(data_dir / "spool");
  const auto store = store::Store::open(data_dir / "tavorin.sqlite3");

  const protocol::Device peer{std::string(64, 'b'), "Bench peer", "linux"};
  if (!store.trust(peer.id)) store.pin(peer, std::string(64, 'e'));

  protocol::Transfer t;
  t.id = "00000000-0000-4000-8000-000000000001";
  t.peer_id = peer.id;
  t.direction = protocol::Direction::incoming;
  t.name = "bench.bin";
  t.size = std::filesystem::file_size(file);
  t.sha256 = files::hash_file(file);
  t.offset = t.size;
  t.status = protocol::TransferStatus::completed;
  t.created_at = protocol::now_ms();
  store.reserve(t);
  const auto published = data_dir / "downloads" / protocol::published_name(t.id, t.name);
  if (!std::filesystem::exists(published)) std::filesystem::create_hard_link(file, published);

  store.run([&](store::Session& s) {
    store::Transaction tx(s.db());
    for (long i = 0; i < extra; ++i) {
      protocol::Transfer row = t;
      const std::string number = std::to_string(i + 2);
      row.id = "00000000-0000-4000-8000-" + std::string(12 - number.size(), '0') + number;
      row.direction = protocol::Direction::outgoing;
      row.size = 1;
      row.offset = 1;
      row.sha256 = std::string(64, 'c');
      s.db()
          .prepare("INSERT OR IGNORE INTO transfers VALUES (?,?,?)")
          .bind(1, row.id)
          .bind(2, row.peer_id)
          .bind(3, protocol::to_json(row))
          .run();
    }
    tx.commit();
  });
  std::printf("%s\n%s\n", peer.id.c_str(), t.id.c_str());
  return 0;
}
