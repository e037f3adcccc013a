// Load: many threads changing many objects while the daemon comes and goes.
#include <algorithm>
#include <atomic>
#include <thread>

#include "dbusclient.h"
#include "plugin_fixture.h"

namespace {

// What this tests is concurrency, not durability: the file lives on tmpfs,
// where a write costs no flush, so that the threads meet far more often.
class StressTest : public PluginTest {
 protected:
  const char *directory_root() const override
  {
    return g_file_test("/dev/shm", G_FILE_TEST_IS_DIR) ? "/dev/shm" : nullptr;
  }
};

constexpr int THREADS = 16;
constexpr int CHANNELS = 64;
constexpr int DEVICES = 64;

// Changes per thread: 2,000, or AUDIOD_STRESS_CHANGES for slow (sanitizer)
// runs.
int changes_per_thread()
{
  const char *value = g_getenv("AUDIOD_STRESS_CHANGES");
  return value != nullptr ? atoi(value) : 2000;
}

// Stops the threads at @go_on and joins them, however the test leaves.
struct JoinedAtExit {
  std::atomic<bool> &go_on;
  std::vector<std::thread> &threads;
  ~JoinedAtExit()
  {
    go_on = false;
    for (std::thread &thread : threads)
      thread.join();
  }
};

TEST_F(StressTest, ManyThreadsWhileTheDaemonRestarts)
{
  const int changes = changes_per_thread();
  std::vector<GObject *> channels, devices;
  for (int i = 0; i < CHANNELS; i++)
    channels.push_back(fake_channel_new(i + 1, TRUE, 0, "mic"));
  for (int i = 0; i < DEVICES; i++)
    devices.push_back(fake_device_new(i, "aac", 2, 0, 64000));
  FakeHost host(channels, devices);
  ASSERT_TRUE(start_plugin(host));
  log_capture_clear();

  // Thread t changes every object whose position is t modulo THREADS, in
  // turn, to 1, 2, 3 ...: no two threads touch one object. Each makes its
  // changes, and goes on while more are wanted.
  std::atomic<int> made{ 0 };
  std::atomic<int> finished{ 0 };
  std::atomic<bool> more_wanted{ true };
  std::vector<std::thread> threads;
  JoinedAtExit joined{ more_wanted, threads };
  for (int t = 0; t < THREADS; t++) {
    threads.emplace_back([&, t] {
      std::vector<GObject *> mine;
      for (int i = t; i < CHANNELS + DEVICES; i += THREADS)
        mine.push_back(i < CHANNELS ? host.channels[i] : host.devices[i - CHANNELS]);
      for (int n = 0; n < changes || more_wanted; n++) {
        GObject *object = mine[n % mine.size()];
        const bool channel = G_OBJECT_TYPE(object) == fake_channel_type();
        g_object_set(object, channel ? "nbr-of-channels" : "sample-rate",
                     n / int(mine.size()) + 1, nullptr);
        made++;
      }
      finished++;
    });
  }

  // The daemon comes until it has had 150 calls, goes until 150 changes
  // were made without it, and again, until the threads are done; the
  // threads go on changing objects until it came and went DAEMON_RUNS
  // times, whatever the machine's speed.
  constexpr int DAEMON_RUNS = 3;
  auto all_done = [&] { return finished == THREADS; };
  unsigned received = 0;
  int restarts = 0;
  while (!all_done()) {
    ASSERT_TRUE(stub.start());
    restarts++;
    wait_until([&] { return dbusclient_get_audiod_on_bus() || all_done(); });
    wait_until([&] { return stub.calls() >= 150 || all_done(); }, std::chrono::minutes(10));
    stub.stop();
    received += stub.calls();
    wait_until([&] { return !dbusclient_get_audiod_on_bus(); });
    const int absent_from = made;
    ASSERT_TRUE(wait_until([&] { return made >= absent_from + 150 || all_done(); },
                           std::chrono::minutes(10)))
        << "no change was made for ten minutes: deadlock?";
    if (restarts == DAEMON_RUNS)
      more_wanted = false;
  }
  for (std::thread &thread : threads)
    thread.join();
  threads.clear();

  // The file equals the objects and parses.
  g_autoptr(GKeyFile) file = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(file, conf_path, G_KEY_FILE_NONE, nullptr));
  for (int i = 0; i < CHANNELS; i++) {
    int value;
    g_object_get(host.channels[i], "nbr-of-channels", &value, nullptr);
    g_autofree char *group = g_strdup_printf("Audio.A%d", i);
    EXPECT_EQ(g_key_file_get_integer(file, group, "NbrOfChannels", nullptr), value) << group;
  }
  for (int i = 0; i < DEVICES; i++) {
    int value;
    g_object_get(host.devices[i], "sample-rate", &value, nullptr);
    g_autofree char *group = g_strdup_printf("AudioSource.A%d", i);
    EXPECT_EQ(g_key_file_get_integer(file, group, "SampleRate", nullptr), value) << group;
  }

  // Every call was allowed by the presence flag and announced, but for one
  // a daemon run at most, which the watch makes, unannounced, as it reports
  // the daemon, for the changes written while it did not see it; every call
  // that did not fail reached a stub; a call that failed may have reached
  // one that then stopped before answering.
  const std::vector<std::string> debug = log_messages(G_LOG_LEVEL_DEBUG);
  const std::vector<std::string> warnings = log_messages(G_LOG_LEVEL_WARNING);
  const unsigned prompted =
      std::count(debug.begin(), debug.end(), "Prompting audiod to reread its conf file");
  const unsigned failed = std::count_if(warnings.begin(), warnings.end(), [](const std::string &w) {
    return g_str_has_prefix(w.c_str(), "Failed SettingsUpdated method call; error ");
  });
  EXPECT_GE(made, THREADS * changes);
  EXPECT_LE(prompted, unsigned(made));
  EXPECT_LE(received, prompted + unsigned(restarts));
  EXPECT_GE(received, prompted - failed);
  EXPECT_EQ(warnings.size(), failed);
  printf("%d changes, %d daemon runs: %u prompts, %u received, %u failed\n", int(made), restarts,
         prompted, received, failed);
}

}  // namespace
