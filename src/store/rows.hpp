#pragma once
// Reading stored records: every row is fetched before any is parsed, so the
// statement is finished before a bad row fails the call, and one bad row
// fails the whole read.
#include <string>
#include <vector>

#include "protocol/records.hpp"
#include "store/database.hpp"

namespace store {

inline std::vector<std::string> fetch_values(Statement st) {
  std::vector<std::string> rows;
  while (st.step()) rows.emplace_back(st.text(0));
  return rows;
}

template <class T>
std::vector<T> parse_values(const std::vector<std::string>& rows) {
  std::vector<T> records;
  records.reserve(rows.size());
  for (const auto& row : rows) records.push_back(protocol::from_json<T>(row));
  return records;
}

template <class T>
std::vector<T> read_records(Statement st) {
  return parse_values<T>(fetch_values(std::move(st)));
}

}  // namespace store
