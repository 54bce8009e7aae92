#include "base/runtime.h"

#include <pthread.h>

namespace qorl::rt {

void set_thread_name(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

Runtime::Runtime(unsigned workers, std::string worker_name) : guard_(io_.get_executor()) {
  workers_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    workers_.emplace_back([this, worker_name] {
      set_thread_name(worker_name);
      // An exception escaping run() is a coroutine's or handler's unhandled
      // error: it leaves the thread, and terminate reports and aborts.
      io_.run();
    });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  guard_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
}

}  // namespace qorl::rt
