// The LD_PRELOAD shim: write(), fsync(), fdatasync() and rename() that fail
// on request, and pass through to the C library otherwise; on request it
// also records every flush and rename, with their paths, in order. It is
// inert until a test arms it, and the processes a test starts do not get it
// (child_launcher_new() leaves LD_PRELOAD out).
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

// 0: disarmed; otherwise 1 + the FaultCall value.
std::atomic<int> armed_call{ 0 };
std::atomic<int> armed_error{ 0 };
std::atomic<bool> armed_whole_path{ false };
char armed_prefix[PATH_MAX];

std::atomic<bool> recording{ false };
std::mutex events_lock;
std::string events;  // one line a call

// The C library's own functions, found before any thread exists.
ssize_t (*real_write)(int, const void *, size_t);
int (*real_fsync)(int);
int (*real_fdatasync)(int);
int (*real_rename)(const char *, const char *);

template <typename F> void find_next(F *function, const char *name)
{
  *function = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

__attribute__((constructor)) void find_real_functions()
{
  find_next(&real_write, "write");
  find_next(&real_fsync, "fsync");
  find_next(&real_fdatasync, "fdatasync");
  find_next(&real_rename, "rename");
}

bool path_matches(const char *path)
{
  if (path == nullptr)
    return false;
  if (armed_whole_path)
    return strcmp(path, armed_prefix) == 0;
  return strncmp(path, armed_prefix, strlen(armed_prefix)) == 0;
}

// The path @fd was opened with, or "" when unknown.
std::string fd_path(int fd)
{
  char link[64];
  char path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  return n < 0 ? std::string() : std::string(path, n);
}

bool fd_matches(int fd)
{
  const std::string path = fd_path(fd);
  return !path.empty() && path_matches(path.c_str());
}

void record(const std::string &event)
{
  if (!recording)
    return;
  std::lock_guard<std::mutex> guard(events_lock);
  events += event + "\n";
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

// Starts (@on) or stops recording flushes and renames; either way, hands
// out what was recorded since the last call, one line a call ("fsync PATH",
// "rename FROM TO"), in a buffer that stays valid until the next call.
__attribute__((visibility("default"))) const char *fault_shim_record(bool on)
{
  static std::string taken;
  std::lock_guard<std::mutex> guard(events_lock);
  taken.swap(events);
  events.clear();
  recording = on;
  return taken.c_str();
}

__attribute__((visibility("default"))) ssize_t write(int fd, const void *buffer, size_t size)
{
  if (should_fail(0, fd, nullptr))
    return fail();
  return real_write(fd, buffer, size);
}

__attribute__((visibility("default"))) int fsync(int fd)
{
  if (should_fail(1, fd, nullptr))
    return fail();
  if (recording)
    record("fsync " + fd_path(fd));
  return real_fsync(fd);
}

__attribute__((visibility("default"))) int fdatasync(int fd)
{
  if (should_fail(1, fd, nullptr))
    return fail();
  if (recording)
    record("fsync " + fd_path(fd));
  return real_fdatasync(fd);
}

__attribute__((visibility("default"))) int rename(const char *from, const char *to)
{
  if (should_fail(2, -1, to))
    return fail();
  const int result = real_rename(from, to);
  if (recording && result == 0)
    record(std::string("rename ") + from + " " + to);
  return result;
}

} // extern "C"
