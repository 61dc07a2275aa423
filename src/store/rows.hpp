#pragma once
// Reading stored records: one bad row fails the whole read.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/records.hpp"
#include "store/database.hpp"

namespace store {

// The raw values, for reads that count rows before they parse them.
inline std::vector<std::string> fetch_values(Statement st) {
  std::vector<std::string> rows;
  while (st.step()) rows.emplace_back(st.text(0));
  return rows;
}

// The values of `st` (column 0) as the JSON list of their records, the text
// to_json_list gives ("[" texts joined by "," "]"), written one record at a
// time: only the list is held, never the records. A damaged value fails the
// list as reading the records would. `bytes` (the values' length) sizes the
// list up front, so it is not copied while it grows.
template <class T>
std::string read_list_json(Statement st, uint64_t bytes) {
  std::string list;
  list.reserve(bytes + bytes / 16 + 2);
  list += '[';
  while (st.step()) {
    if (list.size() > 1) list += ',';
    list += protocol::to_json(protocol::from_json<T>(st.text(0)));
  }
  list += ']';
  return list;
}

template <class T>
std::vector<T> read_records(Statement st) {
  std::vector<T> records;
  while (st.step()) records.push_back(protocol::from_json<T>(st.text(0)));
  return records;
}

}  // namespace store
