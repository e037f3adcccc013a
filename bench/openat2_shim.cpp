// The LD_PRELOAD shim that scripts/bench puts under callgrind: valgrind
// (3.19, Debian 12's, at least) answers openat2() with ENOSYS, which sends
// the plug-in down its step-by-step walk of the path and the limit floor to
// a plain open, so the instructions counted would not be those of a change.
// Where the call is refused so, it becomes openat() with the same flags,
// the user-space work of the one call; the links that openat2() would
// refuse are followed, and a benchmark's own directory has none. Every
// other system call passes through.
#include <cerrno>
#include <cstdarg>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>
// The kernel's headers name the call where the C library may not.
#include <linux/openat2.h>

extern "C" long syscall(long number, ...) noexcept
{
  // Six arguments, the most a system call takes: those not given are read
  // as whatever the registers held, and passed on unused.
  va_list arguments;
  va_start(arguments, number);
  long a[6];
  for (long &argument : a)
    argument = va_arg(arguments, long);
  va_end(arguments);

  static const auto real = reinterpret_cast<long (*)(long, ...)>(dlsym(RTLD_NEXT, "syscall"));
  const long result = real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
  if (number != SYS_openat2 || result >= 0 || errno != ENOSYS)
    return result;
  const auto *how = reinterpret_cast<const open_how *>(a[2]);
  return openat(static_cast<int>(a[0]), reinterpret_cast<const char *>(a[1]),
                static_cast<int>(how->flags), static_cast<mode_t>(how->mode));
}
