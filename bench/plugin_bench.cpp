// Benchmarks of the plug-in against the floors its work sets.
//
// The plug-in's configuration path is process-wide, so each run measures
// one scene (a file system and a host size) and prints its row of the
// table; scripts/bench runs every scene and gathers the rows.
//
//   plugin_bench change --fs DIR --objects N [--daemon]
//   plugin_bench calls --fs DIR --objects N [--count N]     (under strace -f)
//   plugin_bench startup --fs DIR --dat FILE
//   plugin_bench memory --fs DIR
//   plugin_bench one-change plugin|floor|limit --fs DIR [--count N] [--objects N]
//                                                          (under callgrind)
//   plugin_bench one-startup N unchanged|changed --fs DIR     (under callgrind)
//
// Google Benchmark's own options (--benchmark_repetitions=...) follow.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <gio/gio.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
// The kernel's headers name openat2() where the C library may not.
#include <linux/openat2.h>
#include <valgrind/callgrind.h>

#include "dbusclient.h"
#include "host_objects.h"
#include "plugin.h"
#include "private_bus.h"
#include "stub_daemon.h"
#include "wait.h"

namespace {

constexpr auto DURABLE = static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT |
                                                            G_FILE_SET_CONTENTS_DURABLE);

// The plug-in's own messages are part of its work, but printing them is
// not; only what signals misuse is shown.
GLogWriterOutput on_log(GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer)
{
  if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR))
    return g_log_writer_standard_streams(level, fields, n_fields, nullptr);
  return G_LOG_WRITER_HANDLED;
}

// A host of @n objects, half channels and half devices (a channel more when
// @n is odd), whose values are shifted by @shift.
FakeHost make_host(int n, int shift = 0)
{
  std::vector<GObject *> channels, devices;
  for (int i = 0; i < (n + 1) / 2; i++)
    channels.push_back(fake_channel_new(i + 1, (i + shift) % 2 == 0, 2 + shift, "microphone"));
  for (int i = 0; i < n / 2; i++)
    devices.push_back(fake_device_new(i, "aac", 2 + shift, 48000 + shift, 128000 + shift));
  return FakeHost(channels, devices);
}

// The configuration file's name in a scene's directory, and that of the
// limit floor's temporary file before its six random characters.
constexpr char FILE_NAME[] = "audiod.conf";
constexpr char TEMPORARY_NAME[] = "audiod.conf.XXXXXX";

struct Scene {
  std::string dir;
  std::string path;  // interned: the plug-in keeps it
  FakeHost host;
  // Channels the plug-in does not follow, one for each floor run from "notify".
  GObject *floor_object = nullptr;
  GObject *limit_object = nullptr;
  GDBusConnection *bus = nullptr;  // with a daemon present
};

Scene scene;

void make_scene(const char *fs, int objects)
{
  g_autofree char *dir = g_build_filename(fs, "audiod-bench-XXXXXX", nullptr);
  if (g_mkdtemp(dir) == nullptr) {
    fprintf(stderr, "cannot make a directory in %s\n", fs);
    exit(1);
  }
  scene.dir = dir;
  scene.path = g_intern_string((scene.dir + "/" + FILE_NAME).c_str());
  scene.host = make_host(objects);
  scene.floor_object = fake_channel_new(1, TRUE, 2, "microphone");
  scene.limit_object = fake_channel_new(1, TRUE, 2, "microphone");
  // Start-up creates the file that every benchmark of the scene replaces.
  plugin_init(scene.host.object, scene.path.c_str(), nullptr);
}

void remove_scene()
{
  unlink(scene.path.c_str());
  rmdir(scene.dir.c_str());
}

// What any design must do for one change: check that the path is a regular
// file before opening it (a FIFO would block the open), load the file, set
// the key, serialise, check that the path is no link (whose target is what
// must be replaced), replace the file durably.
void design_floor(int value)
{
  struct stat st {};
  g_autoptr(GKeyFile) key_file = g_key_file_new();
  if (stat(scene.path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    g_key_file_load_from_file(key_file, scene.path.c_str(), G_KEY_FILE_NONE, nullptr);
  g_key_file_set_integer(key_file, "Audio.A0", "NbrOfChannels", value);
  g_autofree char *data = g_key_file_to_data(key_file, nullptr, nullptr);
  if (lstat(scene.path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode))
    g_file_set_contents_full(scene.path.c_str(), data, -1, DURABLE, 0644, nullptr);
}

// How the limit floor named its temporary file, last time: scripts/bench
// reports it.
enum class LimitLink {
  by_descriptor,  // linkat() of the descriptor itself
  through_proc,   // refused (before Linux 6.10, without CAP_DAC_READ_SEARCH): /proc/self/fd
  named,          // no O_TMPFILE here: created under its name
};
LimitLink limit_link = LimitLink::by_descriptor;

// Opens the scene's directory for reading (fsync needs it), refusing links
// on the way in the one call that can; a kernel without openat2() (before
// Linux 5.6) opens it plainly, a call all the same.
int limit_open_directory()
{
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const int fd = static_cast<int>(syscall(__NR_openat2, AT_FDCWD, scene.dir.c_str(), &how, sizeof how));
  if (fd >= 0 || errno != ENOSYS)
    return fd;
  return open(scene.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Loads @key_file from the open file @fd, @size bytes as fstat() saw it:
// read to its end into one block of that size and a byte (two reads), as
// the plug-in reads a file.
void limit_load(GKeyFile *key_file, int fd, gsize size)
{
  g_autofree char *data = static_cast<char *>(g_try_malloc(size + 1));
  if (data == nullptr)
    return;
  gsize length = 0;
  while (length <= size) {
    const ssize_t n = read(fd, data + length, size + 1 - length);
    if (n > 0)
      length += static_cast<gsize>(n);
    else if (n == 0 || errno != EINTR)
      break;
  }
  g_key_file_load_from_data(key_file, data, length, G_KEY_FILE_NONE, nullptr);
}

// Gives the six last characters of @name, a TEMPORARY_NAME, random values,
// five bits each.
void limit_random_name(char *name)
{
  static const char characters[] = "abcdefghijklmnopqrstuvwxyz012345";
  guint32 bits = g_random_int();
  for (char *c = name + sizeof TEMPORARY_NAME - 7; *c != '\0'; c++, bits >>= 5)
    *c = characters[bits % 32];
}

// Makes, by @make(name), the temporary file's name, from its random
// characters, until it is not one that is taken; -1 with errno otherwise.
template <typename Make> int limit_make_named(char *name, Make make)
{
  for (int attempt = 0; attempt < 100; attempt++) {
    limit_random_name(name);
    const int made = make(name);
    if (made >= 0 || errno != EEXIST)
      return made;
  }
  return -1;
}

// Links the unnamed file open as @fd as @name in @dir_fd: by descriptor, or
// through /proc/self/fd once the kernel has refused that (ENOENT: before
// Linux 6.10, without CAP_DAC_READ_SEARCH); -1 with errno on failure.
int limit_link_unnamed(int fd, int dir_fd, const char *name)
{
  if (limit_link == LimitLink::by_descriptor) {
    const int linked = linkat(fd, "", dir_fd, name, AT_EMPTY_PATH);
    if (linked == 0 || errno != ENOENT)
      return linked;
    limit_link = LimitLink::through_proc;
  }
  char proc[40];
  g_snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, proc, dir_fd, name, AT_SYMLINK_FOLLOW);
}

// Writes the @length bytes of @data to a temporary file in @dir_fd, unnamed
// (O_TMPFILE, mode 0644 less the umask) until written and flushed, then
// linked beside the file and renamed over it; the directory flushed after.
// Once the file system has refused O_TMPFILE, the file is named from its
// creation.
void limit_replace(int dir_fd, const char *data, gsize length)
{
  char temporary[sizeof TEMPORARY_NAME];
  memcpy(temporary, TEMPORARY_NAME, sizeof TEMPORARY_NAME);
  int fd = limit_link == LimitLink::named ? -1
                                          : openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  const bool unnamed = fd >= 0;
  if (!unnamed) {
    limit_link = LimitLink::named;
    fd = limit_make_named(temporary, [dir_fd](const char *name) {
      return openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                    0644);
    });
    if (fd < 0)
      return;
  }
  for (gsize done = 0; done < length;) {
    const ssize_t n = write(fd, data + done, length - done);
    if (n >= 0)
      done += static_cast<gsize>(n);
    else if (errno != EINTR)
      break;
  }
  fsync(fd);
  const auto link = [fd, dir_fd](const char *name) { return limit_link_unnamed(fd, dir_fd, name); };
  const bool named = !unnamed || limit_make_named(temporary, link) == 0;
  close(fd);
  if (named)
    renameat(dir_fd, temporary, dir_fd, FILE_NAME);
  fsync(dir_fd);
}

// The least that a change takes with the plug-in's guarantees: the load, set
// and serialisation of the design floor, through calls made by hand. The
// directory is opened once, with no link on the way, and closed after; the
// name is looked at (O_PATH, never following it) before anything is opened
// for reading, so a FIFO or a device is never opened; the file read is
// opened from that directory, not following a link and not blocking, and
// checked on its descriptor; the replacement goes through that directory.
void limit_floor(int value)
{
  const int dir_fd = limit_open_directory();
  if (dir_fd < 0)
    return;
  g_autoptr(GKeyFile) key_file = g_key_file_new();
  struct stat st {};
  const int look = openat(dir_fd, FILE_NAME, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  const bool regular = look >= 0 && fstat(look, &st) == 0 && S_ISREG(st.st_mode);
  const int fd = regular ? openat(dir_fd, FILE_NAME,
                                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
                         : -1;
  if (look >= 0)
    close(look);
  if (fd >= 0) {
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
      limit_load(key_file, fd, static_cast<gsize>(st.st_size));
    close(fd);
  }
  g_key_file_set_integer(key_file, "Audio.A0", "NbrOfChannels", value);
  gsize length = 0;
  g_autofree char *data = g_key_file_to_data(key_file, &length, nullptr);
  limit_replace(dir_fd, data, length);
  close(dir_fd);
}

void bare_call()
{
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      scene.bus, "com.velk.Audiod1", "/com/velk/Audiod1", "com.velk.Audiod1", "SettingsUpdated",
      nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
}

// The design floor, run the way the plug-in's handler is: from "notify",
// reading the new value from the object.
void on_floor_notify(GObject *object, GParamSpec *, gpointer with_call)
{
  int value = 0;
  g_object_get(object, "nbr-of-channels", &value, nullptr);
  design_floor(value);
  if (with_call != nullptr)
    bare_call();
}

// The limit floor, run as the emission floor is.
void on_limit_notify(GObject *object, GParamSpec *, gpointer with_call)
{
  int value = 0;
  g_object_get(object, "nbr-of-channels", &value, nullptr);
  limit_floor(value);
  if (with_call != nullptr)
    bare_call();
}

// One operation measured against the others: a change, or one of the floors.
struct Operation {
  const char *name;
  void (*run)(int value);
};

void change(int value)
{
  g_object_set(scene.host.channels[0], "nbr-of-channels", value, nullptr);
}

void emission_floor(int value)
{
  g_object_set(scene.floor_object, "nbr-of-channels", value, nullptr);
}

void limit(int value)
{
  g_object_set(scene.limit_object, "nbr-of-channels", value, nullptr);
}

std::string file_bytes;

void io_floor(int)
{
  g_file_set_contents_full(scene.path.c_str(), file_bytes.data(), file_bytes.size(), DURABLE, 0644,
                           nullptr);
}

void design_floor_with_call(int value)
{
  design_floor(value);
  bare_call();
}

double median(std::vector<double> samples)
{
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

// The bounds of a 95 % interval of the median of @samples, which need
// assume nothing of their distribution: the order statistics that many
// ranks either side of the middle.
std::pair<double, double> median_interval(std::vector<double> samples)
{
  std::sort(samples.begin(), samples.end());
  const double n = static_cast<double>(samples.size());
  const double half = 0.98 * std::sqrt(n);
  const auto rank = [&samples](double r) {
    return samples[static_cast<size_t>(std::clamp(r, 0.0, static_cast<double>(samples.size() - 1)))];
  };
  return { rank(std::floor(n / 2 - half)), rank(std::ceil(n / 2 + half)) };
}

// Each iteration runs every operation once and times each: drift of the
// machine then hits them all alike. The order is drawn anew each time
// (from a fixed seed), since an operation costs more or less after another
// (by the heap and caches it leaves): an order that only rotates keeps who
// comes after whom (a change would follow the I/O floor four rounds in
// five, and the limit floor the change), which moved a change of 256
// objects on tmpfs by 5 % against the limit floor.
//
// Each operation's median time goes to a counter of its name. The first
// operation's time is compared with each other's round by round, within a
// few milliseconds of each other, where a shared machine's load hardly
// moves: the median of those ratios goes to the other's "_ratio" counter,
// the bounds of its interval to "_low" and "_high". (The ratio of two
// medians is no measure where the load moves between two levels: each
// median then falls where either level's times meet the other's.)
void BM_Paired(benchmark::State &state, std::vector<Operation> operations)
{
  std::vector<std::vector<double>> samples(operations.size());
  std::vector<size_t> order(operations.size());
  std::iota(order.begin(), order.end(), 0);
  std::mt19937 random(28);
  int value = 0;
  for (auto _ : state) {
    double total = 0;
    std::shuffle(order.begin(), order.end(), random);
    for (const size_t i : order) {
      const auto start = std::chrono::steady_clock::now();
      operations[i].run(++value);
      const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
      samples[i].push_back(seconds.count());
      total += seconds.count();
    }
    state.SetIterationTime(total);
  }
  for (size_t i = 0; i < operations.size(); i++) {
    state.counters[operations[i].name] = median(samples[i]);
    std::vector<double> ratios;
    for (size_t r = 0; r < samples[0].size(); r++)
      ratios.push_back(samples[0][r] / samples[i][r]);
    const auto [low, high] = median_interval(ratios);
    state.counters[std::string(operations[i].name) + "_ratio"] = median(ratios);
    state.counters[std::string(operations[i].name) + "_low"] = low;
    state.counters[std::string(operations[i].name) + "_high"] = high;
  }
}

// Keeps each benchmark's counters: those of the median of repeated runs
// where there are repetitions, else those of the one run. Keys are the
// benchmark's name, with "#" and its argument when it has one, then "/" and
// the counter's name.
class RowReporter : public benchmark::ConsoleReporter {
 public:
  // Plain text: the rows are read back by scripts/bench.
  RowReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run> &runs) override
  {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (!median && run.run_type != Run::RT_Iteration)
        continue;
      std::string key = run.run_name.function_name;
      if (!run.run_name.args.empty())
        key += "#" + run.run_name.args;
      if (!median && from_median_.count(key))
        continue;
      if (median)
        from_median_[key] = true;
      for (const auto &[counter, value] : run.counters)
        counters_[key + "/" + counter] = value;
    }
  }

  // NaN for a benchmark that did not run (filtered out, say).
  double counter(const std::string &key) const
  {
    auto found = counters_.find(key);
    return found != counters_.end() ? found->second : NAN;
  }

 private:
  std::map<std::string, bool> from_median_;
  std::map<std::string, double> counters_;
};

std::string us(double seconds)
{
  char text[32];
  snprintf(text, sizeof text, "%.1f µs", seconds * 1e6);
  return text;
}

// Starts a private bus and the stub daemon, and waits until the plug-in's
// watch reports the daemon: every change then prompts it.
PrivateBus private_bus;
GSubprocess *stub;

void start_daemon(const std::string &dir)
{
  if (!private_bus.start(dir)) {
    fprintf(stderr, "cannot start a private bus\n");
    exit(1);
  }
  g_autoptr(GSubprocessLauncher) launcher = child_launcher_new(G_SUBPROCESS_FLAGS_STDOUT_SILENCE);
  stub = g_subprocess_launcher_spawn(launcher, nullptr, stub_daemon_path(), nullptr);
  scene.bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  g_dbus_connection_set_exit_on_close(scene.bus, FALSE);
}

const char *fs_label(const char *fs)
{
  return g_str_has_prefix(fs, "/dev/shm") ? "tmpfs" : "disk";
}

const char *limit_link_text()
{
  switch (limit_link) {
  case LimitLink::by_descriptor:
    return "linked by descriptor";
  case LimitLink::through_proc:
    return "linked through /proc/self/fd";
  case LimitLink::named:
    return "named from its creation (no O_TMPFILE)";
  }
  return "";
}

// Connects the handlers of the floors run from "notify", which with
// @daemon end in one bare call.
void connect_floors(bool daemon)
{
  gpointer with_call = daemon ? GINT_TO_POINTER(1) : nullptr;
  g_signal_connect(scene.floor_object, "notify::nbr-of-channels", G_CALLBACK(on_floor_notify),
                   with_call);
  g_signal_connect(scene.limit_object, "notify::nbr-of-channels", G_CALLBACK(on_limit_notify),
                   with_call);
}

// Stops the private bus and removes what it left in @dir, and @dir.
void remove_bus(const char *dir)
{
  private_bus.stop();
  for (const char *name : { "bus.conf", "system_bus_socket" }) {
    g_autofree char *path = g_build_filename(dir, name, nullptr);
    unlink(path);
  }
  g_autofree char *services = g_build_filename(dir, "services", nullptr);
  rmdir(services);
  rmdir(dir);
}

int run_change(const char *fs, int objects, bool daemon, int argc, char **argv)
{
  g_autofree char *bus_dir = daemon ? g_dir_make_tmp("audiod-bench-bus-XXXXXX", nullptr) : nullptr;
  if (daemon)
    start_daemon(bus_dir);
  make_scene(fs, objects);
  if (daemon && !wait_until([] { return dbusclient_get_audiod_on_bus() != FALSE; })) {
    fprintf(stderr, "the stub daemon did not appear\n");
    return 1;
  }
  connect_floors(daemon);

  g_autofree char *bytes = nullptr;
  gsize length = 0;
  g_file_get_contents(scene.path.c_str(), &bytes, &length, nullptr);
  file_bytes.assign(bytes, length);

  const std::vector<Operation> operations =
      daemon ? std::vector<Operation>{ { "change", change },
                                       { "limit", limit },
                                       { "emission", emission_floor },
                                       { "design", design_floor_with_call } }
             : std::vector<Operation>{ { "change", change }, { "limit", limit }, { "emission", emission_floor }, { "design", design_floor }, { "io", io_floor } };
  benchmark::RegisterBenchmark("Paired", BM_Paired, operations)->UseManualTime();
  benchmark::Initialize(&argc, argv);
  RowReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  auto time = [&reporter](const std::string &name) { return reporter.counter("Paired/" + name); };
  const char *fs_name = fs_label(fs);
  const auto ratio = [&time](const std::string &name) { return time(name + "_ratio"); };
  char interval[64];
  g_snprintf(interval, sizeof interval, "%.3f–%.3f", time("limit_low"), time("limit_high"));
  if (daemon) {
    printf("ROW daemon | %s | %d | %s | %s | %s | %s | %.3f | %s | %.3f | %.3f |\n", fs_name, objects,
           us(time("change")).c_str(), us(time("limit")).c_str(), us(time("emission")).c_str(),
           us(time("design")).c_str(), ratio("limit"), interval, ratio("emission"),
           ratio("design"));
  } else {
    printf("ROW change | %s | %d | %s | %s | %s | %s | %s | %.3f | %s | %.3f | %.3f | %.3f |\n",
           fs_name, objects, us(time("change")).c_str(), us(time("limit")).c_str(),
           us(time("emission")).c_str(), us(time("design")).c_str(), us(time("io")).c_str(),
           ratio("limit"), interval, ratio("emission"), ratio("design"), ratio("io"));
  }
  printf("ROW link | %s | %s |\n", fs_name, limit_link_text());
  remove_scene();
  if (stub != nullptr)
    g_subprocess_force_exit(stub);
  if (daemon)
    remove_bus(bus_dir);
  return 0;
}

// Start-up of a fresh host of state.range(0) objects against a file that
// mirrors it (unchanged) or differs in every key (changed).
std::string startup_path;

// The file start-up writes for a host of @objects whose values are
// shifted by @shift.
std::string mirror_of(int objects, int shift)
{
  FakeHost host = make_host(objects, shift);
  unlink(startup_path.c_str());
  plugin_init(host.object, startup_path.c_str(), nullptr);
  g_autofree char *text = nullptr;
  g_file_get_contents(startup_path.c_str(), &text, nullptr, nullptr);
  return text;
}

void BM_Startup(benchmark::State &state, bool changed)
{
  const int objects = static_cast<int>(state.range(0));
  // One file that mirrors the host, and one in which every mapped key
  // differs.
  const std::string mirrored = mirror_of(objects, 0);
  const std::string different = mirror_of(objects, 1);
  g_file_set_contents(startup_path.c_str(), mirrored.data(), mirrored.size(), nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    FakeHost host = make_host(objects);
    if (changed)
      g_file_set_contents(startup_path.c_str(), different.data(), different.size(), nullptr);
    state.ResumeTiming();
    plugin_init(host.object, startup_path.c_str(), nullptr);
    state.PauseTiming();
    host = FakeHost();
    state.ResumeTiming();
  }
  state.counters["per_object"] =
      benchmark::Counter(objects, benchmark::Counter::kIsIterationInvariantRate |
                                      benchmark::Counter::kInvert);
}

int run_startup(const char *fs, const char *dat, int argc, char **argv)
{
  // No bus: the watch fails at once, so repeated start-ups pile up none.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/audiod-bench-bus", 1);
  g_autofree char *dir = g_build_filename(fs, "audiod-bench-XXXXXX", nullptr);
  g_mkdtemp(dir);
  startup_path = g_intern_string((std::string(dir) + "/audiod.conf").c_str());
  const std::vector<int64_t> sizes = { 1, 4, 16, 64, 256, 1024, 4096, 8192 };
  for (const char *variant : { "unchanged", "changed" }) {
    const bool changed = g_str_equal(variant, "changed");
    auto *bench = benchmark::RegisterBenchmark(
        (std::string("Startup/") + variant).c_str(),
        [changed](benchmark::State &state) { BM_Startup(state, changed); });
    for (int64_t n : sizes)
      bench->Arg(n);
    bench->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  RowReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  FILE *out = fopen(dat, "w");
  fprintf(out, "# objects  unchanged_us_per_object  changed_us_per_object\n");
  for (int64_t n : sizes) {
    const std::string arg = "#" + std::to_string(n) + "/per_object";
    const double unchanged = reporter.counter("Startup/unchanged" + arg) * 1e6;
    const double changed = reporter.counter("Startup/changed" + arg) * 1e6;
    fprintf(out, "%lld %.4f %.4f\n", static_cast<long long>(n), unchanged, changed);
    printf("ROW startup | %lld | %.2f µs | %.2f µs |\n", static_cast<long long>(n), unchanged,
           changed);
  }
  fclose(out);
  unlink(startup_path.c_str());
  rmdir(dir);
  return 0;
}

long resident_kib()
{
  long pages = 0, resident = 0;
  FILE *statm = fopen("/proc/self/statm", "r");
  if (statm == nullptr || fscanf(statm, "%ld %ld", &pages, &resident) != 2)
    resident = 0;
  if (statm != nullptr)
    fclose(statm);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int run_memory(const char *fs)
{
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/audiod-bench-bus", 1);
  make_scene(fs, 256);
  long after_1000 = 0;
  for (int n = 1; n <= 100000; n++) {
    g_object_set(scene.host.channels[n % 128], "nbr-of-channels", n, nullptr);
    if (n == 1000)
      after_1000 = resident_kib();
  }
  const long after_100000 = resident_kib();
  printf("ROW memory | %ld KiB | %ld KiB | %+ld KiB |\n", after_1000, after_100000,
         after_100000 - after_1000);
  remove_scene();
  return 0;
}

// One start-up of @objects objects, for callgrind: the instructions it
// takes, against a file that mirrors the host or differs in every key.
int run_one_startup(int objects, bool changed, const char *fs)
{
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/audiod-bench-bus", 1);
  g_autofree char *dir = g_build_filename(fs, "audiod-bench-XXXXXX", nullptr);
  g_mkdtemp(dir);
  startup_path = g_intern_string((std::string(dir) + "/audiod.conf").c_str());
  const std::string file = mirror_of(objects, changed ? 1 : 0);
  FakeHost host = make_host(objects);
  g_file_set_contents(startup_path.c_str(), file.data(), file.size(), nullptr);
  CALLGRIND_TOGGLE_COLLECT;
  plugin_init(host.object, startup_path.c_str(), nullptr);
  CALLGRIND_TOGGLE_COLLECT;
  unlink(startup_path.c_str());
  rmdir(dir);
  return 0;
}

// @count changes (after a warm-up) on a host of @objects, for callgrind: of
// the plug-in, or of the emission floor or the limit floor.
int run_one_change(const char *what, const char *fs, int count, int objects)
{
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/audiod-bench-bus", 1);
  make_scene(fs, objects);
  connect_floors(false);
  GObject *object = g_str_equal(what, "floor")   ? scene.floor_object
                    : g_str_equal(what, "limit") ? scene.limit_object
                                                 : scene.host.channels[0];
  // Warm up, so that one-time work (type lookups, first allocations) is not
  // counted.
  for (int n = 1; n <= 20; n++)
    g_object_set(object, "nbr-of-channels", n, nullptr);
  CALLGRIND_TOGGLE_COLLECT;
  for (int n = 1; n <= count; n++)
    g_object_set(object, "nbr-of-channels", 20 + n, nullptr);
  CALLGRIND_TOGGLE_COLLECT;
  remove_scene();
  return 0;
}

// Marks in a trace of the system calls where a run of @name begins or ends:
// a failed access() of a path that names it, which nothing else makes.
void mark(const char *what, const char *name)
{
  char path[96];
  g_snprintf(path, sizeof path, "/audiod-bench-calls/%s/%s", what, name);
  G_GNUC_UNUSED const int missing = access(path, F_OK);
}

// @count changes of the plug-in and of each floor run from "notify", in
// rotating order after a warm-up, each between its marks, for strace -f to
// count the system calls of each (scripts/bench).
int run_calls(const char *fs, int objects, int count)
{
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/audiod-bench-bus", 1);
  make_scene(fs, objects);
  connect_floors(false);
  const Operation operations[] = { { "change", change }, { "limit", limit }, { "emission", emission_floor } };
  const int n_operations = G_N_ELEMENTS(operations);
  int value = 0;
  for (int round = -10; round < count; round++) {
    for (int k = 0; k < n_operations; k++) {
      const Operation &operation = operations[(round + 10 + k) % n_operations];
      if (round >= 0)
        mark("begin", operation.name);
      operation.run(++value);
      if (round >= 0)
        mark("end", operation.name);
    }
  }
  printf("ROW link | %s | %s |\n", fs_label(fs), limit_link_text());
  remove_scene();
  return 0;
}

const char *option(int argc, char **argv, const char *name, const char *fallback)
{
  for (int i = 1; i + 1 < argc; i++) {
    if (g_str_equal(argv[i], name))
      return argv[i + 1];
  }
  return fallback;
}

bool flag(int argc, char **argv, const char *name)
{
  for (int i = 1; i < argc; i++) {
    if (g_str_equal(argv[i], name))
      return true;
  }
  return false;
}

// The arguments Google Benchmark is to see: the program name and its own
// --benchmark_ options.
std::vector<char *> benchmark_args(int argc, char **argv)
{
  std::vector<char *> args{ argv[0] };
  for (int i = 1; i < argc; i++) {
    if (g_str_has_prefix(argv[i], "--benchmark_"))
      args.push_back(argv[i]);
  }
  return args;
}

}  // namespace

int main(int argc, char **argv)
{
  g_log_set_writer_func(on_log, nullptr, nullptr);
  if (argc < 2) {
    fprintf(stderr, "usage: plugin_bench change|calls|startup|memory|one-change|one-startup ... (see the source)\n");
    return 2;
  }
  const std::string mode = argv[1];
  const char *fs = option(argc, argv, "--fs", "/dev/shm");
  std::vector<char *> args = benchmark_args(argc, argv);
  int n_args = static_cast<int>(args.size());
  if (mode == "change")
    return run_change(fs, atoi(option(argc, argv, "--objects", "8")), flag(argc, argv, "--daemon"),
                      n_args, args.data());
  if (mode == "startup")
    return run_startup(fs, option(argc, argv, "--dat", "startup.dat"), n_args, args.data());
  if (mode == "memory")
    return run_memory(fs);
  if (mode == "calls")
    return run_calls(fs, atoi(option(argc, argv, "--objects", "8")),
                     atoi(option(argc, argv, "--count", "100")));
  if (mode == "one-change" && argc > 2)
    return run_one_change(argv[2], fs, atoi(option(argc, argv, "--count", "1")),
                          atoi(option(argc, argv, "--objects", "256")));
  if (mode == "one-startup" && argc > 3)
    return run_one_startup(atoi(argv[2]), g_str_equal(argv[3], "changed"), fs);
  fprintf(stderr, "unknown mode %s\n", argv[1]);
  return 2;
}
