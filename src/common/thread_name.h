// Names the calling thread as `top -H`, `perf` and debuggers show it, so that
// a busy or stuck thread can be told apart from its neighbours.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace corvane::common {

// The kernel keeps 15 bytes of a thread's name; longer names are cut.
inline void NameThisThread(std::string_view name) {
  char buf[16] = {};
  std::memcpy(buf, name.data(), std::min(name.size(), sizeof buf - 1));
  pthread_setname_np(pthread_self(), buf);
}

}  // namespace corvane::common
