#pragma once
// The reads whose cost must follow what they give, not the history stored
// (100,000 messages and 10,000 transfers at the limits): the outbox flush and
// the lists the API answers. Each runs as one store job.
//
// The flush reads through two partial indexes (schema.hpp) that hold only the
// rows it can send; start-up recovery reads the open messages the same way. A
// file of an earlier release gains them at its next open, and that release
// keeps them true on its own writes: no table or column is added.
//
// The lists are written out as text one record at a time, never held as
// records beside their text.
//
// Upload reservations keep their sums between an upload's steps: see
// Session::reserve_upload_up_to and quota.cpp. A later step may count more
// than a fresh sum would, never less from the store's own writes: a published
// file the user deleted during the upload still counts until the upload ends.
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "protocol/records.hpp"
#include "store/store.hpp"

namespace store {

// The peer's outgoing messages that are "pending" or "sending", in stored
// order: what the flush may send.
std::vector<protocol::Message> open_messages(Session& session, std::string_view peer_id);
// The peer's transfers in stored order, without the outgoing ones that ended
// with nothing left to tell the peer (completed, rejected, failed other than by
// a lost source): every row that gives the flush a record.
std::vector<protocol::Transfer> flushed_transfers(Session& session, std::string_view peer_id);
// The JSON lists the API answers: to_json_list of Session::messages(peer_id)
// and of Session::transfers(), with the same error for a damaged row.
std::string messages_json(Session& session, std::string_view peer_id);
std::string transfers_json(Session& session);

// The same, each one job on the runtime.
boost::asio::awaitable<std::vector<protocol::Message>> open_messages(Store store,
                                                                     std::string peer_id);
boost::asio::awaitable<std::vector<protocol::Transfer>> flushed_transfers(Store store,
                                                                          std::string peer_id);
boost::asio::awaitable<std::string> messages_json(Store store, std::string peer_id);
boost::asio::awaitable<std::string> transfers_json(Store store);

}  // namespace store
