/* slow_fsync: an LD_PRELOAD library that makes every fsync and fdatasync of a process take 10 ms
 * longer, as on the spinning disk of an old office PC, before calling the real one. The delay can
 * be changed with SLOW_FSYNC_MS (whole milliseconds, 0 to 1000). Nothing in the server changes:
 *
 *   LD_PRELOAD=build/bench/bench/libslow_fsync.so ./build/bench/tavi -data ...
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <time.h>

static long delayNanos(void) {
  static long nanos = -1;
  if (nanos < 0) {
    const char* v = getenv("SLOW_FSYNC_MS");
    long ms = v != NULL ? strtol(v, NULL, 10) : 10;
    if (ms < 0 || ms > 1000) ms = 10;
    nanos = ms * 1000000L;
  }
  return nanos;
}

/* Sleeps the whole delay even when a signal interrupts the sleep. */
static void slowDown(void) {
  struct timespec left = {delayNanos() / 1000000000L, delayNanos() % 1000000000L};
  int saved = errno;
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  errno = saved;
}

int fsync(int fd) {
  static int (*real)(int) = NULL;
  if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  slowDown();
  return real(fd);
}

int fdatasync(int fd) {
  static int (*real)(int) = NULL;
  if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  slowDown();
  return real(fd);
}
