// Preloaded into the daemon by the tests: fails chosen calls of pthread_create with EAGAIN, as
// a tasks limit (systemd's TasksMax) or a shortage of memory would, and passes every other call
// on. OSTREL_FAIL_THREAD_STARTS="FIRST,COUNT" fails the calls numbered FIRST to
// FIRST + COUNT - 1, counted from 1 over the whole process.

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

struct Failing {
  long first = 0;
  long count = 0;
};

Failing failingFromEnvironment() {
  Failing failing;
  const char* text = std::getenv("OSTREL_FAIL_THREAD_STARTS");
  if (text == nullptr) return failing;
  char* end = nullptr;
  failing.first = std::strtol(text, &end, 10);
  if (end != nullptr && *end == ',') failing.count = std::strtol(end + 1, nullptr, 10);
  return failing;
}

using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument) {
  static const Failing failing = failingFromEnvironment();
  static const auto next = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  static std::atomic<long> calls{0};
  const long call = ++calls;
  if (call >= failing.first && call < failing.first + failing.count) return EAGAIN;
  return next(thread, attributes, start, argument);
}
