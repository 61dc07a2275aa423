#pragma once
// What the sessions' engines hold for the incoming transfers they are
// receiving: per session, by transfer id, a files::Receive (where the next
// fragment must start, the partial file open for the chunk in progress and
// the fragments held in memory for the chunk's end, up to 1 MiB). An engine
// owns its session's set. A task that ends an incoming transfer while a
// session may be receiving it (the user's cancel) lets go of what every
// session of that peer holds for it through `release`, at once, instead of
// leaving the buffer and the descriptor to the session's end.
//
// Only under the peer's gate: an engine reads and changes its set, and works
// through a Receive (on the blocking pool too), only while it holds its
// peer's gate, so a release under the gate never frees what is in use. The
// registry's own lock is held for the look-up alone.
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "agent/files/partial.hpp"
#include "runtime/map_lock.hpp"

namespace state {

class Receives {
 public:
  using Positions = std::map<std::string, files::Receive, std::less<>>;

  // One session's set, found by its peer for as long as this lives.
  class Entry {
   public:
    Entry(Receives& registry, std::string peer_id);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    Positions& positions() { return *positions_; }

   private:
    Receives& registry_;
    const std::string peer_id_;
    const std::shared_ptr<Positions> positions_;
  };

  // Under `peer_id`'s gate: drops what every session of the peer holds for
  // `transfer_id`, freeing its held fragments and closing its partial file.
  void release(std::string_view peer_id, std::string_view transfer_id);

 private:
  runtime::MapLock<std::multimap<std::string, std::shared_ptr<Positions>, std::less<>>> sessions_;
};

}  // namespace state
