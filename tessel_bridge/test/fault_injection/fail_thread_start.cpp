// Preloaded into a process under test (LD_PRELOAD) to make one thread fail to
// start, as under a thread or memory limit: the Nth pthread_create of the process,
// N taken from TESSEL_FAIL_THREAD_START, returns EAGAIN without starting anything.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

std::atomic<long> g_calls{0};

using CreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) {
  static const auto real = reinterpret_cast<CreateFunction>(dlsym(RTLD_NEXT, "pthread_create"));
  static const long failing_call = [] {
    const char* text = std::getenv("TESSEL_FAIL_THREAD_START");
    return text ? std::atol(text) : 0L;
  }();
  if (++g_calls == failing_call) return EAGAIN;
  return real(thread, attributes, start, argument);
}
