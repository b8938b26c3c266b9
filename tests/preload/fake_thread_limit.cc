// Preloaded into the tool (LD_PRELOAD) by the tests of a system short of
// threads: pthread_create refuses every thread after the first
// FAKE_THREADS_ALLOWED with EAGAIN, as a system at its limit of threads or
// of address space does, so that a test can make any one start of the run
// fail, every time. Without the variable every thread starts.

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

long allowed() {
  const char* value = std::getenv("FAKE_THREADS_ALLOWED");
  return value == nullptr ? -1 : std::atol(value);
}

std::atomic<long> made{0};

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                              void* (*start)(void*), void* arg) noexcept {
  static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  static const long limit = allowed();
  if (limit >= 0 && made.fetch_add(1) >= limit) return EAGAIN;
  return real(thread, attr, start, arg);
}
