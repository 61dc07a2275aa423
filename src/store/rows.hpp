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

template <class T>
std::vector<T> read_records(Statement st) {
  std::vector<T> records;
  while (st.step()) records.push_back(protocol::from_json<T>(st.text(0)));
  return records;
}

}  // namespace store
