// The LD_PRELOAD shim: write(), fsync(), fdatasync() and rename() that fail
// on request, and pass through to the C library otherwise. It is inert
// until a test arms it, so the processes a test starts (which inherit
// LD_PRELOAD) are unaffected.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

// 0: disarmed; otherwise 1 + the FaultCall value.
std::atomic<int> armed_call{ 0 };
std::atomic<int> armed_error{ 0 };
std::atomic<bool> armed_whole_path{ false };
char armed_prefix[PATH_MAX];

template <typename F> F next(const char *name)
{
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool path_matches(const char *path)
{
  if (path == nullptr)
    return false;
  if (armed_whole_path)
    return strcmp(path, armed_prefix) == 0;
  return strncmp(path, armed_prefix, strlen(armed_prefix)) == 0;
}

bool fd_matches(int fd)
{
  char link[64];
  char path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n < 0)
    return false;
  path[n] = '\0';
  return path_matches(path);
}

// Whether a call of kind @call on @fd (or @path) is to fail now.
bool should_fail(int call, int fd, const char *path)
{
  if (armed_call.load() != call + 1)
    return false;
  return path != nullptr ? path_matches(path) : fd_matches(fd);
}

int fail()
{
  errno = armed_error.load();
  return -1;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) void fault_shim_control(int call, int error,
                                                                const char *prefix,
                                                                bool whole_path)
{
  armed_call = 0;
  if (prefix != nullptr) {
    snprintf(armed_prefix, sizeof armed_prefix, "%s", prefix);
    armed_error = error;
    armed_whole_path = whole_path;
    armed_call = call + 1;
  }
}

__attribute__((visibility("default"))) ssize_t write(int fd, const void *buffer, size_t size)
{
  static auto real = next<ssize_t (*)(int, const void *, size_t)>("write");
  if (should_fail(0, fd, nullptr))
    return fail();
  return real(fd, buffer, size);
}

__attribute__((visibility("default"))) int fsync(int fd)
{
  static auto real = next<int (*)(int)>("fsync");
  if (should_fail(1, fd, nullptr))
    return fail();
  return real(fd);
}

__attribute__((visibility("default"))) int fdatasync(int fd)
{
  static auto real = next<int (*)(int)>("fdatasync");
  if (should_fail(1, fd, nullptr))
    return fail();
  return real(fd);
}

__attribute__((visibility("default"))) int rename(const char *from, const char *to)
{
  static auto real = next<int (*)(const char *, const char *)>("rename");
  if (should_fail(2, -1, to))
    return fail();
  return real(from, to);
}

} // extern "C"
