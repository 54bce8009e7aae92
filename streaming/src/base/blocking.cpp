#include "base/blocking.h"

#include <algorithm>
#include <thread>

namespace qorl::rt {

asio::thread_pool& blocking_pool() {
  // Never destroyed: jobs may still run while the process exits.
  static auto* pool = new asio::thread_pool(std::max(4u, std::thread::hardware_concurrency()));
  return *pool;
}

}  // namespace qorl::rt
