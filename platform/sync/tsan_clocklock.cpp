// Built into the ThreadSanitizer build only. The C++ library takes the
// timed lock of std::timed_mutex (try_lock_for, try_lock_until on the
// steady clock) through pthread_mutex_clocklock, which the toolchain's
// ThreadSanitizer runtime does not intercept: such a lock is unseen, its
// unlock is reported as the unlock of an unlocked mutex and whatever it
// guards as races. This definition comes before the C library's in the
// process's lookup and takes the same lock, with the same deadline,
// through pthread_mutex_timedlock, which the runtime does see.
#include <pthread.h>
#include <time.h>

extern "C" __attribute__((visibility("default"))) int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock,
                                                                              const struct timespec* deadline) {
  if (clock == CLOCK_REALTIME) return pthread_mutex_timedlock(mutex, deadline);
  timespec now{}, real{};
  clock_gettime(clock, &now);
  clock_gettime(CLOCK_REALTIME, &real);
  // The same distance from now, on the real-time clock.
  long long ns = (long long)(deadline->tv_sec - now.tv_sec) * 1000000000LL + (deadline->tv_nsec - now.tv_nsec);
  if (ns < 0) ns = 0;
  ns += real.tv_nsec;
  const timespec at{real.tv_sec + time_t(ns / 1000000000LL), long(ns % 1000000000LL)};
  return pthread_mutex_timedlock(mutex, &at);
}
