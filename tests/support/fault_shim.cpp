// The LD_PRELOAD shim: write(), fsync(), fdatasync(), rename() and renameat()
// that fail on request, read() that finds its file emptied or grown just before,
// openat() that finds a link put in its file's place just before, and
// pthread_create() that fails, O_TMPFILE opens and linkat() refused, and
// pass through to the C library otherwise;
// on request it also records every flush and rename, with their paths, in
// order. It is
// inert until a test arms it, and the processes a test starts do not get it
// (child_launcher_new() leaves LD_PRELOAD out).
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace {

// 0: disarmed; otherwise 1 + the FaultCall value.
std::atomic<int> armed_call{ 0 };
std::atomic<int> armed_error{ 0 };
std::atomic<bool> armed_whole_path{ false };
char armed_prefix[PATH_MAX];

// The errors that refuse an unnamed file, by FaultRefusal; 0: not refused.
std::atomic<int> refusals[3];

std::atomic<bool> recording{ false };
std::mutex events_lock;
std::string events;  // one line a call

// The C library's own functions, found before any thread exists.
ssize_t (*real_read)(int, void *, size_t);
ssize_t (*real_write)(int, const void *, size_t);
int (*real_fsync)(int);
int (*real_fdatasync)(int);
int (*real_rename)(const char *, const char *);
int (*real_renameat)(int, const char *, int, const char *);
int (*real_openat64)(int, const char *, int, ...);
int (*real_linkat)(int, const char *, int, const char *, int);
int (*real_pthread_create)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

template <typename F> void find_next(F *function, const char *name)
{
  *function = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

__attribute__((constructor)) void find_real_functions()
{
  find_next(&real_read, "read");
  find_next(&real_write, "write");
  find_next(&real_fsync, "fsync");
  find_next(&real_fdatasync, "fdatasync");
  find_next(&real_rename, "rename");
  find_next(&real_renameat, "renameat");
  find_next(&real_pthread_create, "pthread_create");
  find_next(&real_openat64, "openat64");
  find_next(&real_linkat, "linkat");
}

bool path_matches(const char *path)
{
  if (path == nullptr)
    return false;
  if (armed_whole_path)
    return strcmp(path, armed_prefix) == 0;
  return strncmp(path, armed_prefix, strlen(armed_prefix)) == 0;
}

// The path the link @link (a /proc descriptor) names, "DIR/(unnamed)" for
// an unnamed file (O_TMPFILE), or "" when unknown.
std::string link_path(const char *link)
{
  char path[PATH_MAX];
  const ssize_t n = readlink(link, path, sizeof path - 1);
  std::string named = n < 0 ? std::string() : std::string(path, n);
  const size_t slash = named.rfind('/');
  const std::string deleted = " (deleted)";
  if (slash != std::string::npos && named.compare(slash, 2, "/#") == 0 &&
      named.size() > deleted.size() &&
      named.compare(named.size() - deleted.size(), deleted.size(), deleted) == 0)
    return named.substr(0, slash) + "/(unnamed)";
  return named;
}

// The path @fd was opened with, or "" when unknown.
std::string fd_path(int fd)
{
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  return link_path(link);
}

// An unnamed file counts as the armed file's when it is in its directory.
bool fd_matches(int fd)
{
  const std::string path = fd_path(fd);
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && path.compare(slash, std::string::npos, "/(unnamed)") == 0)
    return strncmp(armed_prefix, path.c_str(), slash + 1) == 0 &&
           strchr(armed_prefix + slash + 1, '/') == nullptr;
  return !path.empty() && path_matches(path.c_str());
}

// The path @name names, relative to the directory open as @dir_fd.
std::string at_path(int dir_fd, const char *name)
{
  if (name[0] == '/' || dir_fd == AT_FDCWD)
    return name;
  return fd_path(dir_fd) + "/" + name;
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

// The armed file is replaced by "<file>.next" (a link, say) just before its
// first open for reading, and the shim disarms: the open meets what took
// the name's place after it was looked at.
int open_at(int dir_fd, const char *name, int flags, mode_t mode)
{
  if ((flags & O_TMPFILE) == O_TMPFILE && refusals[0] != 0) {
    errno = refusals[0];
    return -1;
  }
  const bool reading = (flags & (O_PATH | O_ACCMODE | O_DIRECTORY)) == O_RDONLY;
  if (reading && armed_call.load() == 6 && path_matches(at_path(dir_fd, name).c_str())) {
    armed_call = 0;
    real_rename((std::string(armed_prefix) + ".next").c_str(), armed_prefix);
  }
  return real_openat64(dir_fd, name, flags, mode);
}

mode_t mode_argument(int flags, va_list arguments)
{
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE
             ? static_cast<mode_t>(va_arg(arguments, int))
             : 0;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void fault_shim_control(int call, int error,
                                                               const char *prefix,
                                                               bool whole_path)
{
  armed_call = 0;
  if (prefix == nullptr) {
    for (std::atomic<int> &refusal : refusals)
      refusal = 0;
  }
  if (prefix != nullptr) {
    snprintf(armed_prefix, sizeof armed_prefix, "%s", prefix);
    armed_error = error;
    armed_whole_path = whole_path;
    armed_call = call + 1;
  }
}

__attribute__((visibility("default"))) void fault_shim_refusal(int what, int error)
{
  refusals[what] = error;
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

__attribute__((visibility("default"))) ssize_t read(int fd, void *buffer, size_t size)
{
  const bool growing = should_fail(6, fd, nullptr);
  if (growing || should_fail(3, fd, nullptr)) {
    armed_call = 0;
    // A fault that could not be planted must not pass for one a test caught.
    if (truncate(fd_path(fd).c_str(), growing ? off_t(66) << 20 : 0) != 0) {
      perror("fault shim: cannot empty or grow the file");
      abort();
    }
  }
  // Other libraries' constructors may read before this one's has run.
  if (real_read == nullptr)
    find_next(&real_read, "read");
  return real_read(fd, buffer, size);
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

__attribute__((visibility("default"))) int renameat(int from_dir, const char *from, int to_dir,
                                                    const char *to)
{
  const std::string from_path = at_path(from_dir, from);
  const std::string to_path = at_path(to_dir, to);
  if (should_fail(2, -1, to_path.c_str()))
    return fail();
  const int result = real_renameat(from_dir, from, to_dir, to);
  if (recording && result == 0)
    record("rename " + from_path + " " + to_path);
  return result;
}

__attribute__((visibility("default"))) int linkat(int from_dir, const char *from, int to_dir,
                                                  const char *to, int flags)
{
  const bool by_descriptor = (flags & AT_EMPTY_PATH) != 0 && from[0] == '\0';
  const int refused = by_descriptor && refusals[2] != 0 ? refusals[2].load() : refusals[1].load();
  if (refused != 0) {
    errno = refused;
    return -1;
  }
  const std::string from_path = by_descriptor ? fd_path(from_dir) : link_path(from);
  const int result = real_linkat(from_dir, from, to_dir, to, flags);
  if (recording && result == 0)
    record("link " + from_path + " " + at_path(to_dir, to));
  return result;
}

__attribute__((visibility("default"))) int pthread_create(pthread_t *thread,
                                                          const pthread_attr_t *attributes,
                                                          void *(*start)(void *), void *argument)
{
  int expected = 5;
  if (armed_call.compare_exchange_strong(expected, 0))
    return armed_error.load();
  if (real_pthread_create == nullptr)
    find_next(&real_pthread_create, "pthread_create");
  return real_pthread_create(thread, attributes, start, argument);
}

// Both names of the call, openat64() being what large-file builds call:
// each opens with large-file support.
__attribute__((visibility("default"))) int openat(int dir_fd, const char *name, int flags, ...)
{
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  if (real_openat64 == nullptr)
    find_next(&real_openat64, "openat64");
  return open_at(dir_fd, name, flags, mode);
}

__attribute__((visibility("default"), alias("openat"))) int openat64(int dir_fd, const char *name,
                                                                     int flags, ...);

}  // extern "C"
