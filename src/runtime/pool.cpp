#include "runtime/pool.hpp"

#include <algorithm>
#include <thread>

namespace runtime {

boost::asio::thread_pool& blocking_pool() {
  // File work waits on the disk, not the CPU: more threads than cores keep
  // one slow sync from holding up every other transfer.
  static boost::asio::thread_pool pool(std::max(8u, 2 * std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace runtime
