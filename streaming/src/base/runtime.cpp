#include "base/runtime.h"

namespace qorl::rt {

Runtime::Runtime(unsigned workers, std::string worker_name) : guard_(io_.get_executor()) {
  workers_.reserve(workers);
  try {
    for (unsigned i = 0; i < workers; ++i) {
      workers_.emplace_back([this, worker_name] {
        set_thread_name(worker_name);
        // An exception escaping run() is a coroutine's or handler's unhandled
        // error: it leaves the thread, and terminate reports and aborts.
        io_.run();
      });
    }
  } catch (...) {
    // The workers already started would otherwise be joined while the work
    // guard still keeps their run() going.
    shutdown();
    throw;
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  // Stop = let the workers' run() return (no more work guard, the context
  // stopped), then join them.
  guard_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
}

}  // namespace qorl::rt
