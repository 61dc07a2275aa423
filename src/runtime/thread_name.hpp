#pragma once
// Names the calling thread as ps, gdb and the stop's watchdog show it: at most
// 15 characters, longer names are cut.
#include <pthread.h>

#include <string>
#include <string_view>

namespace runtime {

inline void name_this_thread(std::string_view name) {
  const std::string cut(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace runtime
