// Preloaded (LD_PRELOAD) into the program under test: after the first
// KAVRO_TEST_THREADS_ALLOWED threads (0 when unset), every new thread fails
// to start with EAGAIN, as when a process reaches its thread limit.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  static const long allowed = [] {
    const char* v = std::getenv("KAVRO_TEST_THREADS_ALLOWED");
    return v ? std::atol(v) : 0L;
  }();
  static std::atomic<long> started{0};
  if (started.fetch_add(1) >= allowed) return EAGAIN;
  return real(thread, attr, start, arg);
}
