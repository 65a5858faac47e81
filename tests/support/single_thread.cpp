// Linked into every test marked SINGLE_THREADED (cmake/Topup.cmake) in the builds without a
// sanitizer. The ThreadSanitizer build leaves those tests out, as they run one thread; this
// definition takes the place of the C library's in the whole process, so that a thread started
// there after all ends the test instead of going unchecked by ThreadSanitizer.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>

extern "C" int pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) noexcept {
  std::fputs(
      "this test is marked SINGLE_THREADED, but it started a thread: take the mark off in its "
      "CMakeLists.txt, so that the ThreadSanitizer build runs it\n",
      stderr);
  std::abort();
}
