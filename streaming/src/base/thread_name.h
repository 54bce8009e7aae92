// How a thread names itself, so that ps, top, gdb and /proc show which part
// of the server it belongs to. Every thread this program starts names itself
// through this one helper.
#pragma once

#include <pthread.h>

#include <string>

namespace qorl::rt {

// Names the calling thread. Linux keeps at most 15 characters, so a longer
// name is cut there rather than refused.
inline void set_thread_name(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace qorl::rt
