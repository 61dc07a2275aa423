#pragma once
// The process's pool of blocking threads: file work, directory syncs, hashing
// and update work run here so the io_context threads never block.
#include <boost/asio/thread_pool.hpp>

namespace runtime {

// Created on first use and joined when the process ends.
boost::asio::thread_pool& blocking_pool();

}  // namespace runtime
