#include "store/recovery.hpp"

#include "store/database.hpp"
#include "store/rows.hpp"

namespace store {

// The key of the index transfers_finished, character for character (schema.hpp):
// 1 for a final row, 0 for an open or failed one, NULL when the value does not
// tell (not JSON, or no status).
#define TAVORIN_FINISHED_TRANSFER                                        \
  "(CASE WHEN json_valid(value) THEN json_extract(value,'$.status') IN " \
  "('completed','rejected','cancelled') END)"

std::vector<protocol::Transfer> open_transfers(Session& session) {
  return read_records<protocol::Transfer>(session.db().prepare(
      "SELECT value, rowid FROM transfers INDEXED BY transfers_finished "
      "WHERE " TAVORIN_FINISHED_TRANSFER
      "=0 AND CASE WHEN json_valid(value) THEN "
      "json_extract(value,'$.status') END IS NOT 'failed' "
      "UNION ALL SELECT value, rowid FROM transfers INDEXED BY transfers_finished "
      "WHERE " TAVORIN_FINISHED_TRANSFER " IS NULL ORDER BY 2"));
}

std::vector<std::optional<StoredState>> stored_states(Session& session,
                                                      const std::vector<std::string>& ids) {
  std::vector<std::optional<StoredState>> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    auto st = session.db().prepare(
        "SELECT json_extract(value,'$.direction'), json_extract(value,'$.status') FROM "
        "transfers WHERE id=? AND json_valid(value)");
    st.bind(1, id);
    if (st.step()) {
      out.push_back(StoredState{std::string(st.text(0)), std::string(st.text(1))});
    } else {
      out.push_back(std::nullopt);
    }
  }
  return out;
}

}  // namespace store
