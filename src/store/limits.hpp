#pragma once
// What the agent keeps at most. Fixed numbers: a LAN peer or a runaway upload
// must not be able to fill the user's disk or the database.
#include <cstdint>

namespace store {

inline constexpr int64_t kMessageHistoryLimit = 100'000;
// Transfer rows plus upload reservations.
inline constexpr int64_t kTransferHistoryLimit = 10'000;
// Upload reservations plus open transfers.
inline constexpr int64_t kPendingLimit = 32;
inline constexpr uint64_t kStorageQuota = 8ull * 1024 * 1024 * 1024;

}  // namespace store
