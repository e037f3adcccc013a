// Benchmarks of the plug-in against the floors its work sets.
//
// The plug-in's configuration path is process-wide, so each run measures
// one scene (a file system and a host size) and prints its row of the
// table; scripts/bench runs every scene and gathers the rows.
//
//   plugin_bench change --fs DIR --objects N [--daemon]
//   plugin_bench startup --fs DIR --dat FILE
//   plugin_bench memory --fs DIR
//   plugin_bench one-change plugin|floor --fs DIR     (under callgrind)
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
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>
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

struct Scene {
  std::string dir;
  std::string path;  // interned: the plug-in keeps it
  FakeHost host;
  GObject *floor_object = nullptr;  // a channel the plug-in does not follow
  GDBusConnection *bus = nullptr;   // with a daemon present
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
  scene.path = g_intern_string((scene.dir + "/audiod.conf").c_str());
  scene.host = make_host(objects);
  scene.floor_object = fake_channel_new(1, TRUE, 2, "microphone");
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

// Each iteration runs every operation once, in an order that rotates, and
// times each: drift of the machine then hits them all alike. Each
// operation's median time goes to a counter of its name.
void BM_Paired(benchmark::State &state, std::vector<Operation> operations)
{
  std::vector<std::vector<double>> samples(operations.size());
  int value = 0;
  size_t round = 0;
  for (auto _ : state) {
    double total = 0;
    for (size_t k = 0; k < operations.size(); k++) {
      const size_t i = (round + k) % operations.size();
      const auto start = std::chrono::steady_clock::now();
      operations[i].run(++value);
      const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
      samples[i].push_back(seconds.count());
      total += seconds.count();
    }
    round++;
    state.SetIterationTime(total);
  }
  for (size_t i = 0; i < operations.size(); i++)
    state.counters[operations[i].name] = median(samples[i]);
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

int run_change(const char *fs, int objects, bool daemon, int argc, char **argv)
{
  g_autofree char *bus_dir = g_dir_make_tmp("audiod-bench-bus-XXXXXX", nullptr);
  if (daemon)
    start_daemon(bus_dir);
  make_scene(fs, objects);
  if (daemon && !wait_until([] { return dbusclient_get_audiod_on_bus() != FALSE; })) {
    fprintf(stderr, "the stub daemon did not appear\n");
    return 1;
  }
  g_signal_connect(scene.floor_object, "notify::nbr-of-channels", G_CALLBACK(on_floor_notify),
                   daemon ? GINT_TO_POINTER(1) : nullptr);

  g_autofree char *bytes = nullptr;
  gsize length = 0;
  g_file_get_contents(scene.path.c_str(), &bytes, &length, nullptr);
  file_bytes.assign(bytes, length);

  const std::vector<Operation> operations =
      daemon ? std::vector<Operation>{ { "change", change },
                                       { "design", design_floor_with_call },
                                       { "emission", emission_floor } }
             : std::vector<Operation>{ { "change", change },
                                       { "io", io_floor },
                                       { "design", design_floor },
                                       { "emission", emission_floor } };
  benchmark::RegisterBenchmark("Paired", BM_Paired, operations)->UseManualTime();
  benchmark::Initialize(&argc, argv);
  RowReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  auto time = [&reporter](const char *name) { return reporter.counter(std::string("Paired/") + name); };
  const char *fs_name = g_str_has_prefix(fs, "/dev/shm") ? "tmpfs" : "disk";
  const double changed = time("change");
  const double design = time("design");
  const double emission = time("emission");
  if (daemon) {
    printf("ROW daemon | %s | %d | %s | %s | %s | %.3f | %.3f |\n", fs_name, objects,
           us(changed).c_str(), us(design).c_str(), us(emission).c_str(), changed / design,
           changed / emission);
  } else {
    const double io = time("io");
    printf("ROW change | %s | %d | %s | %s | %s | %s | %.3f | %.3f | %.3f |\n", fs_name, objects,
           us(changed).c_str(), us(io).c_str(), us(design).c_str(), us(emission).c_str(),
           changed / io, changed / design, changed / emission);
  }
  remove_scene();
  if (stub != nullptr)
    g_subprocess_force_exit(stub);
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

int run_one_change(const char *what, const char *fs)
{
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/audiod-bench-bus", 1);
  make_scene(fs, 256);
  const bool floor = g_str_equal(what, "floor");
  if (floor)
    g_signal_connect(scene.floor_object, "notify::nbr-of-channels", G_CALLBACK(on_floor_notify),
                     nullptr);
  GObject *object = floor ? scene.floor_object : scene.host.channels[0];
  // Warm up, so that one-time work (type lookups, first allocations) is not
  // counted.
  for (int n = 1; n <= 20; n++)
    g_object_set(object, "nbr-of-channels", n, nullptr);
  CALLGRIND_TOGGLE_COLLECT;
  g_object_set(object, "nbr-of-channels", 21, nullptr);
  CALLGRIND_TOGGLE_COLLECT;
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
    fprintf(stderr, "usage: plugin_bench change|startup|memory|one-change ... (see the source)\n");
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
  if (mode == "one-change" && argc > 2)
    return run_one_change(argv[2], fs);
  if (mode == "one-startup" && argc > 3)
    return run_one_startup(atoi(argv[2]), g_str_equal(argv[3], "changed"), fs);
  fprintf(stderr, "unknown mode %s\n", argv[1]);
  return 2;
}
