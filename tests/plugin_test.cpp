// Start-up: reconciling the file with the host's objects, and the entry
// points' result.
#include <atomic>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "dbusclient.h"
#include "plugin.h"
#include "plugin_fixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using StartupTest = PluginTest;

// The message start-up logs when the file at @path does not load, for
// @reason or, by default, for the reason GLib gives.
std::string read_failure(const char *path, const std::string &reason = {})
{
  return std::string("Failed to read '") + path + "': error " +
         (reason.empty() ? load_error(path) : reason) + "\n";
}

TEST_F(StartupTest, MissingFileIsCreatedAndTheDaemonPrompted)
{
  ASSERT_TRUE(stub.start({ "--conf", conf_path }));
  FakeHost host = two_channels_one_device();

  const std::string info = read_failure(conf_path);

  EXPECT_TRUE(start_plugin(host));

  EXPECT_EQ(read_conf(), TWO_CHANNELS_ONE_DEVICE);
  EXPECT_THAT(log_messages(G_LOG_LEVEL_INFO), ElementsAre(info));
  EXPECT_TRUE(stub.wait_calls(1));
  stub.stop();
  EXPECT_EQ(stub.calls(), 1u);
  // The daemon, prompted, rereads the file already written.
  EXPECT_THAT(stub.files_seen(), ElementsAre(TWO_CHANNELS_ONE_DEVICE));
}

TEST_F(StartupTest, UnchangedFileIsNeitherWrittenNorAnnounced)
{
  // Comments, foreign keys and groups, and a group beyond the ones the
  // count test looks at, do not count as differences.
  write_conf(std::string("# tuned by hand\n") + TWO_CHANNELS_ONE_DEVICE +
             "Gain=3\n\n[Audio.A5]\nEnabled=true\n\n[Network]\nPort=4000\n");
  const std::string before = read_conf();
  const FileStamp stamp = file_stamp(conf_path);
  ASSERT_TRUE(stub.start());
  FakeHost host = two_channels_one_device();

  EXPECT_TRUE(start_plugin(host));

  stub.stop();
  EXPECT_EQ(stub.calls(), 0u);
  EXPECT_TRUE(file_stamp(conf_path) == stamp);
  EXPECT_EQ(read_conf(), before);
  EXPECT_THAT(log_messages(static_cast<GLogLevelFlags>(G_LOG_LEVEL_INFO | G_LOG_LEVEL_WARNING)),
              IsEmpty());
}

struct ReconcileCase {
  const char *name;
  int n_channels;      // channels with ids 1.., enabled, 2 channels, source "mic"
  int n_devices;       // devices with indexes 0.., "pcm", 2, 44100, 0
  const char *before;  // nullptr: no file
  const char *after;   // nullptr: the file is left as it was
};

void PrintTo(const ReconcileCase &c, std::ostream *os) { *os << c.name; }

class ReconcileTest : public StartupTest, public ::testing::WithParamInterface<ReconcileCase> {};

TEST_P(ReconcileTest, WritesExactlyWhatDiffers)
{
  const ReconcileCase &c = GetParam();
  std::vector<GObject *> channels, devices;
  for (int i = 0; i < c.n_channels; i++)
    channels.push_back(fake_channel_new(i + 1, TRUE, 2, "mic"));
  for (int i = 0; i < c.n_devices; i++)
    devices.push_back(fake_device_new(i, "pcm", 2, 44100, 0));
  FakeHost host(channels, devices);
  if (c.before != nullptr)
    write_conf(c.before);
  const FileStamp stamp = file_stamp(conf_path);
  ASSERT_TRUE(stub.start({ "--conf", conf_path }));

  start_plugin(host);

  stub.stop();
  if (c.after == nullptr) {
    EXPECT_TRUE(file_stamp(conf_path) == stamp);
    EXPECT_EQ(read_conf(), c.before);
    EXPECT_EQ(stub.calls(), 0u);
  } else {
    EXPECT_EQ(read_conf(), c.after);
    EXPECT_EQ(stub.calls(), 1u);
    EXPECT_THAT(stub.files_seen(), ElementsAre(c.after));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, ReconcileTest,
    ::testing::Values(
        ReconcileCase{ "empty_host_no_file", 0, 0, nullptr, "[Audio]\nNbrOfConfigs=0\n" },
        ReconcileCase{ "empty_host_matching_file", 0, 0, "[Audio]\nNbrOfConfigs=0\n[Other]\nK=v\n",
                       nullptr },
        ReconcileCase{ "empty_host_file_with_channel_group", 0, 0,
                       "[Audio]\nNbrOfConfigs=0\n[Audio.A0]\nEnabled=true\n[Other]\nK=v\n",
                       "[Audio]\nNbrOfConfigs=0\n" },
        ReconcileCase{ "empty_host_file_with_device_group", 0, 0,
                       "[Audio]\nNbrOfConfigs=0\n[AudioSource.A0]\nBitRate=1\n",
                       "[Audio]\nNbrOfConfigs=0\n" },
        // A group numbered with the count belongs to a host with more
        // objects: the whole content is rebuilt from the objects.
        ReconcileCase{ "channel_group_at_count_drops_everything", 1, 0,
                       "[Audio]\nNbrOfConfigs=2\n[Audio.A0]\nEnabled=true\nNbrOfChannels=2\n"
                       "Source=mic\nGain=1\n[Audio.A1]\nEnabled=true\n[Other]\nK=v\n",
                       "[Audio]\nNbrOfConfigs=1\n\n[Audio.A0]\nEnabled=true\nNbrOfChannels=2\n"
                       "Source=mic\n" },
        ReconcileCase{ "device_group_at_count_drops_everything", 0, 1,
                       "[Audio]\nNbrOfConfigs=0\n[AudioSource.A0]\nAudioEncoding=pcm\n"
                       "NbrOfChannels=2\nSampleRate=44100\nBitRate=0\n[AudioSource.A1]\n"
                       "BitRate=5\n[Other]\nK=v\n",
                       "[Audio]\nNbrOfConfigs=0\n\n[AudioSource.A0]\nAudioEncoding=pcm\n"
                       "NbrOfChannels=2\nSampleRate=44100\nBitRate=0\n" },
        // A group numbered higher than the count is merged like any other.
        ReconcileCase{ "higher_group_is_kept", 1, 0,
                       "[Audio]\nNbrOfConfigs=1\n[Audio.A0]\nEnabled=false\nNbrOfChannels=2\n"
                       "Source=mic\n[Audio.A3]\nEnabled=true\n",
                       "[Audio]\nNbrOfConfigs=1\n\n[Audio.A0]\nEnabled=true\nNbrOfChannels=2\n"
                       "Source=mic\n\n[Audio.A3]\nEnabled=true\n" },
        ReconcileCase{ "count_and_key_wrong_both_set", 2, 0,
                       "[Audio]\nNbrOfConfigs=5\n[Audio.A0]\nEnabled=false\nNbrOfChannels=2\n"
                       "Source=mic\n",
                       "[Audio]\nNbrOfConfigs=2\n\n[Audio.A0]\nEnabled=true\nNbrOfChannels=2\n"
                       "Source=mic\n\n[Audio.A1]\nEnabled=true\nNbrOfChannels=2\nSource=mic\n" },
        ReconcileCase{ "count_not_a_number", 0, 0, "[Audio]\nNbrOfConfigs=none\n",
                       "[Audio]\nNbrOfConfigs=0\n" },
        ReconcileCase{ "integer_key_not_a_number", 1, 0,
                       "[Audio]\nNbrOfConfigs=1\n[Audio.A0]\nEnabled=true\nNbrOfChannels=two\n"
                       "Source=mic\n",
                       "[Audio]\nNbrOfConfigs=1\n\n[Audio.A0]\nEnabled=true\nNbrOfChannels=2\n"
                       "Source=mic\n" },
        ReconcileCase{ "boolean_key_not_a_boolean", 1, 0,
                       "[Audio]\nNbrOfConfigs=1\n[Audio.A0]\nEnabled=yes\nNbrOfChannels=2\n"
                       "Source=mic\n",
                       "[Audio]\nNbrOfConfigs=1\n\n[Audio.A0]\nEnabled=true\nNbrOfChannels=2\n"
                       "Source=mic\n" },
        // GLib loads bytes that are not UTF-8; a mapped string holding them
        // reads as unreadable and is overwritten, a foreign one is kept.
        ReconcileCase{ "invalid_utf8_is_merged", 1, 0,
                       "[Audio]\nNbrOfConfigs=1\nName=\xff\n[Audio.A0]\nEnabled=true\n"
                       "NbrOfChannels=2\nSource=\xfe\n",
                       "[Audio]\nNbrOfConfigs=1\nName=\xff\n\n[Audio.A0]\nEnabled=true\n"
                       "NbrOfChannels=2\nSource=mic\n" },
        // Equal as values though not as text: no rewrite.
        ReconcileCase{ "empty_file_is_rebuilt", 1, 0, "",
                       "[Audio]\nNbrOfConfigs=1\n\n[Audio.A0]\nEnabled=true\nNbrOfChannels=2\n"
                       "Source=mic\n" },
        ReconcileCase{ "values_equal_in_other_spelling", 1, 0,
                       "[Audio]\nNbrOfConfigs=1\n[Audio.A0]\nEnabled=1\nNbrOfChannels= 2\n"
                       "Source=mic\n",
                       nullptr }),
    [](const auto &info) { return std::string(info.param.name); });

struct StartupRaceCase {
  const char *name;
  bool every_read;    // else only start-up's first read of the getter
  bool other_thread;  // else in the start-up thread itself
};

void PrintTo(const StartupRaceCase &c, std::ostream *os) { *os << c.name; }

class StartupRaceTest : public StartupTest, public ::testing::WithParamInterface<StartupRaceCase> {};

// Channel 2's getter changes channel 1, which start-up has already read and
// not yet subscribed to: the change must still end in the file, and start-up
// must not deadlock with the handler the change runs once channel 1 is
// subscribed, in whichever thread it runs.
TEST_P(StartupRaceTest, ChangeMadeWhileStartupRunsEndsInTheFile)
{
  const StartupRaceCase &c = GetParam();
  FakeHost host({ fake_channel_new(1, TRUE, 2, "mic"), fake_channel_new(2, FALSE, 1, "line") }, {});
  std::atomic<int> reads{ 0 };
  fake_object_on_read(host.channels[1], [&](const char *property) {
    if (!g_str_equal(property, "source") || (reads++ > 0 && !c.every_read))
      return;
    auto change = [&] { g_object_set(host.channels[0], "nbr-of-channels", 10 + reads, nullptr); };
    if (c.other_thread)
      std::thread(change).join();
    else
      change();
  });

  EXPECT_TRUE(returns_within([&] { start_plugin(host); }, std::chrono::seconds(10)));

  int now = 0;
  g_object_get(host.channels[0], "nbr-of-channels", &now, nullptr);
  EXPECT_GT(now, 2);
  EXPECT_EQ(conf_value("Audio.A0", "NbrOfChannels"), std::to_string(now));
}

INSTANTIATE_TEST_SUITE_P(
    Getters, StartupRaceTest,
    ::testing::Values(StartupRaceCase{ "another_thread_once", false, true },
                      StartupRaceCase{ "another_thread_every_read", true, true },
                      StartupRaceCase{ "startup_thread_every_read", true, false }),
    [](const auto &info) { return std::string(info.param.name); });

// Whether the file holds every mapped property of @host's objects as they
// are now ("" when it does), else the first key that differs.
std::string file_differs_from(const char *path, const FakeHost &host)
{
  g_autoptr(GKeyFile) file = g_key_file_new();
  if (!g_key_file_load_from_file(file, path, G_KEY_FILE_NONE, nullptr))
    return "the file does not load";
  const auto differs = [&](GObject *object, const char *group, const char *property,
                           const char *key) -> std::string {
    g_auto(GValue) value = G_VALUE_INIT;
    g_value_init(&value, G_PARAM_SPEC_VALUE_TYPE(
                             g_object_class_find_property(G_OBJECT_GET_CLASS(object), property)));
    g_object_get_property(object, property, &value);
    g_autofree char *stored = g_key_file_get_value(file, group, key, nullptr);
    g_autofree char *wanted = G_VALUE_HOLDS_STRING(&value) ? g_value_dup_string(&value)
                              : G_VALUE_HOLDS_BOOLEAN(&value)
                                  ? g_strdup(g_value_get_boolean(&value) ? "true" : "false")
                                  : g_strdup_printf("%d", g_value_get_int(&value));
    if (g_strcmp0(stored, wanted) == 0)
      return {};
    return std::string(group) + " " + key + ": " + (stored ? stored : "<missing>") + ", not " +
           wanted;
  };
  for (GObject *channel : host.channels) {
    int id = 0;
    g_object_get(channel, "id", &id, nullptr);
    g_autofree char *group = g_strdup_printf("Audio.A%d", id - 1);
    for (const auto &[property, key] : { std::pair{ "enabled", "Enabled" },
                                         { "nbr-of-channels", "NbrOfChannels" },
                                         { "source", "Source" } }) {
      if (std::string problem = differs(channel, group, property, key); !problem.empty())
        return problem;
    }
  }
  for (GObject *device : host.devices) {
    int index = 0;
    g_object_get(device, "index", &index, nullptr);
    g_autofree char *group = g_strdup_printf("AudioSource.A%d", index);
    for (const auto &[property, key] : { std::pair{ "encoder-type", "AudioEncoding" },
                                         { "nbr-of-channels", "NbrOfChannels" },
                                         { "sample-rate", "SampleRate" },
                                         { "bit-rate", "BitRate" } }) {
      if (std::string problem = differs(device, group, property, key); !problem.empty())
        return problem;
    }
  }
  return {};
}

// The references held on @host's objects, to see that start-up gives back
// every one it took, also after a catch-up written later.
std::vector<guint> references(const FakeHost &host)
{
  std::vector<guint> counts;
  for (const auto *objects : { &host.channels, &host.devices }) {
    for (GObject *object : *objects)
      counts.push_back(g_atomic_int_get(&object->ref_count));
  }
  return counts;
}

enum class Timing {
  natural,
  at_every_startup_read
};

struct HostLockCase {
  const char *name;
  Timing timing;
};

void PrintTo(const HostLockCase &c, std::ostream *os) { *os << c.name; }

class HostLockTest : public StartupTest, public ::testing::WithParamInterface<HostLockCase> {};

// A host whose setters hold a lock of its own while they emit "notify" and
// whose getters take that lock too, with changes made all through start-up:
// start-up must never hold the handler's lock while it reads a property,
// nor wait for it while a handler holds the host's lock.
TEST_P(HostLockTest, StartupReturnsAndTheFileEndsRight)
{
  const Timing timing = GetParam().timing;
  FakeHost host({ fake_channel_new(1, TRUE, 2, "mic"), fake_channel_new(2, FALSE, 1, "line") },
                { fake_device_new(0, "aac", 2, 48000, 128000) });
  const std::vector<guint> before = references(host);
  std::recursive_mutex host_lock;
  std::atomic<int> value{ 100 };
  const auto change = [&] {
    std::lock_guard<std::recursive_mutex> guard(host_lock);
    g_object_set(host.channels[value % 2], "nbr-of-channels", int(++value), nullptr);
  };
  std::thread::id startup_thread;
  for (const auto *objects : { &host.channels, &host.devices }) {
    for (GObject *object : *objects) {
      fake_object_on_read(object, [&](const char *) {
        if (timing == Timing::at_every_startup_read &&
            std::this_thread::get_id() == startup_thread) {
          // A change holding the host's lock, which this read then waits for.
          std::mutex lock;
          std::condition_variable changed;
          bool holding = false;
          std::thread changer([&] {
            std::lock_guard<std::recursive_mutex> guard(host_lock);
            {
              std::lock_guard<std::mutex> held(lock);
              holding = true;
            }
            changed.notify_all();
            g_object_set(host.channels[0], "nbr-of-channels", int(++value), nullptr);
          });
          {
            std::unique_lock<std::mutex> held(lock);
            changed.wait(held, [&] { return holding; });
          }
          std::lock_guard<std::recursive_mutex> guard(host_lock);
          changer.detach();
          return;
        }
        std::lock_guard<std::recursive_mutex> guard(host_lock);
      });
    }
  }
  std::atomic<bool> started{ false };
  std::thread worker;
  if (timing == Timing::natural) {
    worker = std::thread([&] {
      while (!started) {
        change();
        // Lets start-up's getters have the host's lock now and then.
        std::this_thread::yield();
      }
    });
  }

  EXPECT_TRUE(returns_within(
      [&] {
        startup_thread = std::this_thread::get_id();
        start_plugin(host);
      },
      std::chrono::seconds(10)));
  started = true;
  if (worker.joinable())
    worker.join();

  EXPECT_TRUE(wait_until([&] { return file_differs_from(conf_path, host).empty(); }))
      << file_differs_from(conf_path, host);
  EXPECT_TRUE(wait_until([&] { return references(host) == before; }));
}

INSTANTIATE_TEST_SUITE_P(Timings, HostLockTest,
                         ::testing::Values(HostLockCase{ "natural", Timing::natural },
                                           HostLockCase{ "a_change_at_every_startup_read",
                                                         Timing::at_every_startup_read }),
                         [](const auto &info) { return std::string(info.param.name); });

// A host whose getters, in any thread but the start-up thread, hand the
// read to the start-up thread's main context and wait for it: a handler
// then holds its lock until the host iterates that context, which it does
// only once start-up has returned. Start-up must not wait for the lock.
TEST_F(StartupTest, GetterWaitingForTheStartupContextDoesNotBlockStartup)
{
  FakeHost host({ fake_channel_new(1, TRUE, 2, "mic"), fake_channel_new(2, FALSE, 1, "line") }, {});
  const std::vector<guint> before = references(host);
  GMainContext *context = g_main_context_new();
  std::thread::id startup_thread;
  // What the threads tell each other, under its lock.
  struct Shared {
    std::mutex lock;
    std::condition_variable changed;
    bool handler_waiting = false;
    int reads_asked = 0;
    int reads_served = 0;
  } shared;
  std::atomic<std::thread::id> changing_thread;
  const auto read_in_context = [&](const char *) {
    if (std::this_thread::get_id() != changing_thread.load())
      return;
    int asked = 0;
    {
      std::lock_guard<std::mutex> guard(shared.lock);
      asked = ++shared.reads_asked;
      shared.handler_waiting = true;
    }
    shared.changed.notify_all();
    g_main_context_invoke(
        context,
        [](gpointer data) {
          auto *s = static_cast<Shared *>(data);
          std::lock_guard<std::mutex> guard(s->lock);
          s->reads_served++;
          s->changed.notify_all();
          return G_SOURCE_REMOVE;
        },
        &shared);
    std::unique_lock<std::mutex> guard(shared.lock);
    shared.changed.wait(guard, [&] { return shared.reads_served >= asked; });
  };
  fake_object_on_read(host.channels[0], read_in_context);
  // Start-up's first read of channel 2 changes channel 1, already read and
  // not yet subscribed; its second, after subscribing, has another thread
  // change channel 2, whose handler then waits for the context.
  int reads = 0;
  std::thread changer;
  fake_object_on_read(host.channels[1], [&](const char *property) {
    if (std::this_thread::get_id() != startup_thread) {
      read_in_context(property);
      return;
    }
    if (!g_str_equal(property, "enabled"))
      return;
    if (++reads == 1) {
      g_object_set(host.channels[0], "nbr-of-channels", 7, nullptr);
      return;
    }
    if (reads == 2) {
      changer = std::thread([&] {
        changing_thread = std::this_thread::get_id();
        g_object_set(host.channels[1], "enabled", TRUE, nullptr);
      });
      std::unique_lock<std::mutex> guard(shared.lock);
      shared.changed.wait(guard, [&] { return shared.handler_waiting; });
    }
  });

  EXPECT_TRUE(returns_within(
      [&] {
        startup_thread = std::this_thread::get_id();
        g_main_context_push_thread_default(context);
        start_plugin(host);
        g_main_context_pop_thread_default(context);
      },
      std::chrono::seconds(10)));

  EXPECT_TRUE(wait_until([&] { return file_differs_from(conf_path, host).empty(); },
                         std::chrono::seconds(20), context))
      << file_differs_from(conf_path, host);
  EXPECT_EQ(conf_value("Audio.A0", "NbrOfChannels"), "7");
  EXPECT_EQ(conf_value("Audio.A1", "Enabled"), "true");
  EXPECT_TRUE(wait_until([&] { return references(host) == before; }, std::chrono::seconds(20),
                         context));
  changer.join();
  g_main_context_unref(context);
}

struct MissedChangeCase {
  const char *name;
  // Two channels, the second with this id; start-up's first read of the
  // second's "source" sets the first's "source" to @during; its second read
  // (after subscribing) has another thread set it to @after, when given, on
  // the first channel or, with @after_on_second, on the second.
  int second_id;
  const char *during;
  const char *after;
  bool after_on_second;
  const char *file_source;  // Audio.A0's "Source" once start-up has returned
};

void PrintTo(const MissedChangeCase &c, std::ostream *os) { *os << c.name; }

class MissedChangeTest : public StartupTest, public ::testing::WithParamInterface<MissedChangeCase> {};

// A change made after start-up read an object and before it subscribed to
// it reached no handler: start-up writes it, unless a handler has written
// that key since (with a value at least as new), and prompts the daemon.
TEST_P(MissedChangeTest, EndsInTheFileAsALaterChangeWould)
{
  const MissedChangeCase &c = GetParam();
  ASSERT_TRUE(stub.start({ "--conf", conf_path }));
  FakeHost host({ fake_channel_new(1, TRUE, 2, "mic"), fake_channel_new(c.second_id, FALSE, 1, "line") },
                {});
  int reads = 0;
  fake_object_on_read(host.channels[1], [&](const char *property) {
    if (!g_str_equal(property, "source"))
      return;
    if (++reads == 1)
      g_object_set(host.channels[0], "source", c.during, nullptr);
    else if (reads == 2 && c.after != nullptr)
      std::thread([&] {
        g_object_set(host.channels[c.after_on_second ? 1 : 0], "source", c.after, nullptr);
      }).join();
  });

  EXPECT_TRUE(start_plugin(host));

  EXPECT_EQ(conf_value("Audio.A0", "Source"), c.file_source);
  EXPECT_THAT(log_messages(G_LOG_LEVEL_WARNING), IsEmpty());
  // Start-up prompts the daemon after each of its writes; the handler's own
  // write is prompted by the watch, once it reports the daemon.
  ASSERT_TRUE(wait_presence(true));
  EXPECT_TRUE(stub.wait_calls(2));
  stub.stop();
  EXPECT_EQ(stub.calls(), 2u);
  ASSERT_FALSE(stub.files_seen().empty());
  EXPECT_EQ(stub.files_seen().back(), read_conf());
}

INSTANTIATE_TEST_SUITE_P(
    Changes, MissedChangeTest,
    ::testing::Values(MissedChangeCase{ "written", 2, "usb", nullptr, false, "usb" },
                      // Changed back by a change that reached the handler.
                      MissedChangeCase{ "and_changed_back", 2, "usb", "mic", false, "mic" },
                      // The first of two channels with one id: a change to it
                      // lands as it would after start-up, and a later one to
                      // the second lands over it.
                      MissedChangeCase{ "of_the_first_of_two_with_one_id", 1, "usb", nullptr, false,
                                        "usb" },
                      MissedChangeCase{ "of_the_first_of_two_then_the_second", 1, "usb", "hdmi", true,
                                        "hdmi" }),
    [](const auto &info) { return std::string(info.param.name); });

// Two channels with one id: between the first's subscription and the
// second's, the first changes (its handler writes it), then the second (no
// handler yet): the second's change is the later one, and lands.
TEST_F(StartupTest, ChangesBetweenTwoSubscriptionsOfOneGroupLandInTheirOrder)
{
  FakeHost host({ fake_channel_new(1, TRUE, 2, "mic"), fake_channel_new(1, FALSE, 1, "line") }, {});
  bool changed = false;
  log_capture_on_message([&](const std::string &message) {
    if (changed || message != "connect to notifications from channel 2")
      return;
    changed = true;
    g_object_set(host.channels[0], "source", "usb", nullptr);
    g_object_set(host.channels[1], "source", "hdmi", nullptr);
  });

  start_plugin(host);
  log_capture_on_message({});

  EXPECT_TRUE(changed);
  EXPECT_EQ(conf_value("Audio.A0", "Source"), "hdmi");
}

// Two channels with one id, both changed after start-up read them and before
// it subscribed: the changes land in the order of the array, the later
// channel's last, as start-up wrote them.
TEST_F(StartupTest, MissedChangesOfTwoObjectsWithOneIdLandInArrayOrder)
{
  FakeHost host({ fake_channel_new(1, TRUE, 2, "mic"), fake_channel_new(1, FALSE, 1, "line"),
                  fake_channel_new(2, TRUE, 2, "x") },
                {});
  int reads = 0;
  fake_object_on_read(host.channels[2], [&](const char *property) {
    if (!g_str_equal(property, "source") || ++reads != 1)
      return;
    g_object_set(host.channels[0], "source", "usb", nullptr);
    g_object_set(host.channels[1], "source", "hdmi", nullptr);
  });

  start_plugin(host);

  EXPECT_EQ(conf_value("Audio.A0", "Source"), "hdmi");
}

// A missed change goes to the group the object has when start-up catches up,
// as a change after start-up would: here two channels swapped their ids.
TEST_F(StartupTest, MissedChangeGoesToTheGroupTheObjectHasNow)
{
  FakeHost host({ fake_channel_new(1, TRUE, 2, "mic"), fake_channel_new(2, FALSE, 1, "line") }, {});
  int reads = 0;
  fake_object_on_read(host.channels[1], [&](const char *property) {
    if (!g_str_equal(property, "source") || ++reads != 1)
      return;
    g_object_set(host.channels[0], "id", 2, "source", "usb", nullptr);
    g_object_set(host.channels[1], "id", 1, nullptr);
  });

  start_plugin(host);

  EXPECT_EQ(conf_value("Audio.A1", "Source"), "usb");
  EXPECT_EQ(conf_value("Audio.A0", "Source"), "mic");
}

// Two channels with one id. Between their subscriptions, the first changes
// in another thread, whose handler begins then but writes only after the
// second is subscribed; meanwhile the second changes, with no handler yet.
// The handler's run began before the second's subscription, so the second's
// missed change is the later one and lands after it.
TEST_F(StartupTest, MissedChangeOfTheSecondOfTwoWithOneIdOutlastsAnEarlierRun)
{
  FakeHost host({ fake_channel_new(1, TRUE, 2, "mic"), fake_channel_new(1, FALSE, 1, "line") }, {});
  std::mutex lock;
  std::condition_variable changed;
  bool reading = false, released = false;
  std::atomic<std::thread::id> handler_thread;
  fake_object_on_read(host.channels[0], [&](const char *property) {
    if (std::this_thread::get_id() != handler_thread.load() || !g_str_equal(property, "source"))
      return;
    std::unique_lock<std::mutex> guard(lock);
    reading = true;
    changed.notify_all();
    changed.wait(guard, [&] { return released; });
  });
  std::thread changer;
  log_capture_on_message([&](const std::string &message) {
    if (message != "connect to notifications from channel 2" || changer.joinable())
      return;
    changer = std::thread([&] {
      handler_thread = std::this_thread::get_id();
      g_object_set(host.channels[0], "source", "hdmi", nullptr);
    });
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return reading; });
    g_object_set(host.channels[1], "source", "usb", nullptr);
  });

  EXPECT_TRUE(returns_within([&] { start_plugin(host); }, std::chrono::seconds(10)));
  log_capture_on_message({});
  {
    std::lock_guard<std::mutex> guard(lock);
    released = true;
  }
  changed.notify_all();
  changer.join();

  EXPECT_EQ(conf_value("Audio.A0", "Source"), "usb");
}

struct SecondStartupCase {
  const char *name;
  bool before_the_change;  // the second start-up, else right after it
};

void PrintTo(const SecondStartupCase &c, std::ostream *os) { *os << c.name; }

class SecondStartupTest : public StartupTest, public ::testing::WithParamInterface<SecondStartupCase> {};

// A second start-up while the first is catching up: the first's missed
// change (4) was read before a later change (6), which a handler wrote; it
// must not land over it, whichever start-up's subscriptions the later
// change's handlers ran for.
TEST_P(SecondStartupTest, FirstCatchUpWritesNothingOlderThanALaterChange)
{
  const bool before_the_change = GetParam().before_the_change;
  FakeHost host({ fake_channel_new(1, TRUE, 2, "mic"), fake_channel_new(2, FALSE, 1, "line") }, {});
  std::atomic<std::thread::id> first_startup;
  int reads = 0;
  fake_object_on_read(host.channels[1], [&](const char *property) {
    if (std::this_thread::get_id() != first_startup.load() || !g_str_equal(property, "source"))
      return;
    if (++reads == 1) {
      g_object_set(host.channels[1], "nbr-of-channels", 4, nullptr);
      return;
    }
    if (reads != 2)
      return;
    const auto second_startup = [&] { std::thread([&] { start_plugin(host); }).join(); };
    if (before_the_change)
      second_startup();
    std::thread([&] { g_object_set(host.channels[1], "nbr-of-channels", 6, nullptr); }).join();
    if (!before_the_change)
      second_startup();
  });

  EXPECT_TRUE(returns_within(
      [&] {
        first_startup = std::this_thread::get_id();
        start_plugin(host);
      },
      std::chrono::seconds(10)));

  EXPECT_EQ(reads, 2);
  EXPECT_EQ(conf_value("Audio.A1", "NbrOfChannels"), "6");
}

INSTANTIATE_TEST_SUITE_P(Orders, SecondStartupTest,
                         ::testing::Values(SecondStartupCase{ "before_the_change", true },
                                           SecondStartupCase{ "after_the_change", false }),
                         [](const auto &info) { return std::string(info.param.name); });

// The host drops an object from its array, and with it the last reference
// the host held, while start-up runs: start-up, which took the object from
// the array before, holds a reference of its own until it is done with it,
// so every read of it is of a live object.
TEST_F(StartupTest, ObjectTheHostDropsMeanwhileIsReadAlive)
{
  FakeHost host({ fake_channel_new(1, TRUE, 2, "mic"), fake_channel_new(2, FALSE, 1, "line") }, {});
  GObject *dropped = host.channels[1];
  bool finalized = false;
  g_object_weak_ref(
      dropped, [](gpointer done, GObject *) { *static_cast<bool *>(done) = true; },
      &finalized);
  int reads = 0;
  fake_object_on_read(host.channels[0], [&](const char *) {
    if (++reads != 1)
      return;
    std::thread([&] {
      g_autoptr(GPtrArray) channels = nullptr;
      g_object_get(host.object, "channels", &channels, nullptr);
      g_ptr_array_remove_index(channels, 1);
    }).join();
  });

  start_plugin(host);
  fake_object_on_read(host.channels[0], {});
  host.channels.pop_back();

  EXPECT_TRUE(finalized);
  EXPECT_EQ(conf_value("Audio.A1", "Source"), "line");
}

TEST_F(StartupTest, LaterChannelWithTheSameIdWins)
{
  FakeHost host({ fake_channel_new(1, TRUE, 2, "mic"), fake_channel_new(1, FALSE, 6, "line") },
                {});

  start_plugin(host);

  EXPECT_EQ(read_conf(),
            "[Audio]\nNbrOfConfigs=2\n\n[Audio.A0]\nEnabled=false\nNbrOfChannels=6\n"
            "Source=line\n");
}

TEST_F(StartupTest, NullStringIsMirroredAsEmpty)
{
  FakeHost host({ fake_channel_new(1, TRUE, 2, nullptr) }, {});
  write_conf("[Audio]\nNbrOfConfigs=1\n[Audio.A0]\nEnabled=true\nNbrOfChannels=2\nSource=\n");
  const FileStamp stamp = file_stamp(conf_path);

  start_plugin(host);

  EXPECT_TRUE(file_stamp(conf_path) == stamp);
}

TEST_F(StartupTest, NullStringIsWrittenEmpty)
{
  FakeHost host({ fake_channel_new(1, TRUE, 2, nullptr) }, {});

  start_plugin(host);

  EXPECT_EQ(conf_value("Audio.A0", "Source"), "");
}

TEST_F(StartupTest, MissingAndUnsupportedPropertiesAreWarnedOncePerObject)
{
  GType odd_channel = fake_class("OddChannel", { { "id", G_TYPE_INT },
                                                 { "enabled", G_TYPE_UINT },
                                                 { "nbr-of-channels", G_TYPE_INT } });
  GType odd_device = fake_class("OddDevice", { { "index", G_TYPE_INT },
                                               { "encoder-type", fake_encoding_get_type() },
                                               { "nbr-of-channels", G_TYPE_INT },
                                               { "sample-rate", G_TYPE_DOUBLE },
                                               { "bit-rate", G_TYPE_INT64 } });
  auto channel = [odd_channel](int id) {
    return G_OBJECT(g_object_new(odd_channel, "id", id, "nbr-of-channels", 4, nullptr));
  };
  FakeHost host({ channel(1), channel(2) },
                { G_OBJECT(g_object_new(odd_device, "index", 0, "nbr-of-channels", 1, nullptr)) });

  start_plugin(host);

  const std::vector<std::string> warnings = log_messages(G_LOG_LEVEL_WARNING);
  EXPECT_THAT(warnings, ContainsTimes(2, "Unknown property source\n"));
  EXPECT_THAT(warnings, ContainsTimes(2 + 3, "Unknown spec value type\n"));
  // What could be mirrored still was.
  EXPECT_EQ(read_conf(),
            "[Audio]\nNbrOfConfigs=2\n\n[Audio.A0]\nNbrOfChannels=4\n\n[Audio.A1]\n"
            "NbrOfChannels=4\n\n[AudioSource.A0]\nNbrOfChannels=1\n");
}

struct BrokenFileCase {
  const char *name;
  const char *contents;  // nullptr: the path is a directory
  bool unreadable;
};

void PrintTo(const BrokenFileCase &c, std::ostream *os) { *os << c.name; }

class BrokenFileTest : public StartupTest, public ::testing::WithParamInterface<BrokenFileCase> {};

// Rewriting what failed to load would lose whatever the load did not reach.
TEST_P(BrokenFileTest, IsReportedAndLeftUntouched)
{
  const BrokenFileCase &c = GetParam();
  if (c.contents == nullptr) {
    ASSERT_EQ(mkdir(conf_path, 0755), 0);
  } else {
    write_conf(c.contents);
  }
  if (c.unreadable) {
    ASSERT_TRUE(obey_file_permissions());
    chmod(conf_path, 0);
  }
  const FileStamp stamp = file_stamp(conf_path);
  const std::string info = read_failure(conf_path, c.contents == nullptr ? "Not a regular file" : "");
  ASSERT_TRUE(stub.start());
  FakeHost host = two_channels_one_device();

  EXPECT_TRUE(start_plugin(host));

  EXPECT_THAT(log_messages(G_LOG_LEVEL_INFO), ElementsAre(info));
  EXPECT_TRUE(file_stamp(conf_path) == stamp);
  if (c.contents != nullptr) {
    chmod(conf_path, 0644);
    EXPECT_EQ(read_conf(), c.contents);
  }
  stub.stop();
  EXPECT_EQ(stub.calls(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Files, BrokenFileTest,
    ::testing::Values(
        BrokenFileCase{ "malformed_part_way",
                        "[Audio]\nNbrOfConfigs=2\n[Audio.A0\nEnabled=true\n[Keep]\nK=v\n", false },
        BrokenFileCase{ "key_outside_a_group", "Enabled=true\n[Audio]\nNbrOfConfigs=2\n", false },
        BrokenFileCase{ "unsupported_encoding", "[Audio]\nEncoding=ISO-8859-1\nNbrOfConfigs=2\n",
                        false },
        BrokenFileCase{ "invalid_group_name", "[Audio]\nNbrOfConfigs=2\n[Au[dio]\nK=v\n", false },
        BrokenFileCase{ "a_directory", nullptr, false },
        BrokenFileCase{ "unreadable", "[Audio]\nNbrOfConfigs=2\n", true }),
    [](const auto &info) { return std::string(info.param.name); });

struct OddHostCase {
  const char *name;
  GType host_type;
  const char *warning;
};

void PrintTo(const OddHostCase &c, std::ostream *os) { *os << c.name; }

GType host_without_devices()
{
  return fake_class("HostWithoutDevices", { { "channels", G_TYPE_PTR_ARRAY } });
}

GType host_with_string_channels()
{
  return fake_class("HostWithStringChannels", { { "channels", G_TYPE_STRING },
                                                { "devices", G_TYPE_ARRAY } });
}

GType host_with_unset_channels()
{
  // Same properties as a host, but the test leaves "channels" unset.
  return fake_class("HostWithUnsetChannels", { { "channels", G_TYPE_POINTER },
                                               { "devices", G_TYPE_ARRAY } });
}

class OddHostTest : public StartupTest, public ::testing::WithParamInterface<OddHostCase> {};

TEST_P(OddHostTest, WarnsAndLeavesTheFileButStartsTheWatch)
{
  ASSERT_TRUE(stub.start());
  FakeHost host({ fake_channel_new(1, TRUE, 2, "mic") }, { fake_device_new(0, "aac", 2, 1, 1) },
                GetParam().host_type);

  EXPECT_TRUE(start_plugin(host));

  EXPECT_THAT(log_messages(G_LOG_LEVEL_WARNING), ContainsTimes(1, GetParam().warning));
  EXPECT_FALSE(file_stamp(conf_path).exists);
  stub.stop();
  EXPECT_EQ(stub.calls(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, OddHostTest,
    ::testing::Values(
        OddHostCase{ "no_devices_property", host_without_devices(),
                     "Host object yields no devices array; conf file not reconciled\n" },
        OddHostCase{ "channels_of_another_type", host_with_string_channels(),
                     "Host object yields no channels array; conf file not reconciled\n" },
        OddHostCase{ "channels_a_plain_pointer", host_with_unset_channels(),
                     "Host object yields no channels array; conf file not reconciled\n" }),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(StartupTest, UnsetArrayIsWarned)
{
  g_autoptr(GArray) devices = fake_device_array({});
  FakeHost host;
  host.object = G_OBJECT(g_object_new(fake_host_type(), "devices", devices, nullptr));

  EXPECT_TRUE(start_plugin(host));

  EXPECT_THAT(log_messages(G_LOG_LEVEL_WARNING),
              ContainsTimes(1, "Host object yields no channels array; conf file not reconciled\n"));
  EXPECT_FALSE(file_stamp(conf_path).exists);
}

TEST_F(StartupTest, NullElementsAreSkippedWithAWarning)
{
  FakeHost host({ fake_channel_new(1, TRUE, 2, "mic"), nullptr, fake_channel_new(3, TRUE, 2, "x") },
                { nullptr, fake_device_new(1, "aac", 2, 48000, 1) });

  EXPECT_TRUE(start_plugin(host));

  const std::vector<std::string> warnings = log_messages(G_LOG_LEVEL_WARNING);
  EXPECT_THAT(warnings, ContainsTimes(1, "Skipping channel 2: not an object\n"));
  EXPECT_THAT(warnings, ContainsTimes(1, "Skipping device 0: not an object\n"));
  // The count is the array's length, null slots included.
  EXPECT_EQ(conf_groups(), "Audio Audio.A0 Audio.A2 AudioSource.A1");
  EXPECT_EQ(conf_value("Audio", "NbrOfConfigs"), "3");
}

TEST_F(StartupTest, UnreachableBusFailsTheEntryPointAfterReconciling)
{
  point_system_bus_at_nothing();
  FakeHost host = two_channels_one_device();

  EXPECT_FALSE(start_plugin(host));

  EXPECT_THAT(log_messages(G_LOG_LEVEL_WARNING),
              ContainsTimes(1, StartsWith("Failed to create dbus connection: ")));
  EXPECT_EQ(read_conf(), TWO_CHANNELS_ONE_DEVICE);
  EXPECT_FALSE(dbusclient_get_audiod_on_bus());
}

TEST_F(StartupTest, DefaultEntryPointUsesTheSystemPathAndLeavesExtraUnread)
{
  // Without the directory, start-up can neither read nor create the file.
  if (g_file_test("/etc/audio-service", G_FILE_TEST_EXISTS))
    GTEST_SKIP() << "/etc/audio-service exists; this test must not touch it";
  FakeHost host = two_channels_one_device();

  const std::string info = read_failure("/etc/audio-service/audiod.conf");

  EXPECT_TRUE(__plugin_init(host.object, reinterpret_cast<gpointer>(0x1)));

  EXPECT_THAT(log_messages(G_LOG_LEVEL_INFO), ElementsAre(info));
  EXPECT_THAT(log_messages(G_LOG_LEVEL_WARNING),
              ContainsTimes(1, StartsWith("Failed to set contents full, with error ")));
}

// What a handler in another thread and the start-up thread tell each other.
struct Meeting {
  std::mutex lock;
  std::condition_variable changed;
  bool handler_holds_the_lock = false;
  bool served = false;
  bool give_up = false;
};

// Where the start-up thread itself makes the handler run, while a handler
// in another thread holds the lock and waits for the start-up thread's main
// context (which the host runs only once start-up has returned).
enum class StartupNotify {
  log_writer_sets,  // the host's log writer, on "connect to notifications from channel 2"
  getter_notifies,  // the getter of channel 2's "source", at start-up's second read of it
};

struct StartupNotifyCase {
  const char *name;
  StartupNotify how;
};

void PrintTo(const StartupNotifyCase &c, std::ostream *os) { *os << c.name; }

class StartupNotifyTest : public StartupTest,
                          public ::testing::WithParamInterface<StartupNotifyCase> {};

// Start-up never waits for the lock: also not when a "notify" reaches the
// handler in the start-up thread, from the host's log writer or a getter
// that start-up calls once the object is subscribed.
TEST_P(StartupNotifyTest, DoesNotMakeStartupWaitForTheLock)
{
  const StartupNotify how = GetParam().how;
  FakeHost host({ fake_channel_new(1, TRUE, 2, "mic"), fake_channel_new(2, FALSE, 1, "line") }, {});
  GMainContext *context = g_main_context_new();
  Meeting meeting;
  std::atomic<std::thread::id> startup_thread, changing_thread;

  // The handler in the changing thread reads channel 1's "nbr-of-channels"
  // through the start-up thread's main context, holding the lock.
  fake_object_on_read(host.channels[0], [&](const char *property) {
    if (std::this_thread::get_id() != changing_thread.load() ||
        !g_str_equal(property, "nbr-of-channels"))
      return;
    {
      std::lock_guard<std::mutex> guard(meeting.lock);
      meeting.handler_holds_the_lock = true;
    }
    meeting.changed.notify_all();
    g_main_context_invoke(
        context,
        [](gpointer data) {
          auto *m = static_cast<Meeting *>(data);
          std::lock_guard<std::mutex> guard(m->lock);
          m->served = true;
          m->changed.notify_all();
          return G_SOURCE_REMOVE;
        },
        &meeting);
    std::unique_lock<std::mutex> guard(meeting.lock);
    meeting.changed.wait(guard, [&] { return meeting.served || meeting.give_up; });
  });

  std::thread changer;
  bool done = false;
  int reads = 0;
  // In the start-up thread: another thread's change takes the lock, then
  // this thread makes the handler run.
  const auto collide = [&](const std::function<void()> &notify) {
    done = true;
    changer = std::thread([&] {
      changing_thread = std::this_thread::get_id();
      g_object_set(host.channels[0], "nbr-of-channels", 7, nullptr);
    });
    {
      std::unique_lock<std::mutex> guard(meeting.lock);
      meeting.changed.wait(guard, [&] { return meeting.handler_holds_the_lock; });
    }
    notify();
  };
  if (how == StartupNotify::log_writer_sets) {
    log_capture_on_message([&](const std::string &message) {
      if (done || std::this_thread::get_id() != startup_thread.load() ||
          message != "connect to notifications from channel 2")
        return;
      collide([&] { g_object_set(host.channels[0], "source", "usb", nullptr); });
    });
  } else {
    fake_object_on_read(host.channels[1], [&](const char *property) {
      if (done || std::this_thread::get_id() != startup_thread.load() ||
          !g_str_equal(property, "source") || ++reads != 2)
        return;
      collide([&] { g_object_notify(host.channels[1], "source"); });
    });
  }

  EXPECT_TRUE(returns_within(
      [&] {
        startup_thread = std::this_thread::get_id();
        g_main_context_push_thread_default(context);
        start_plugin(host);
        g_main_context_pop_thread_default(context);
      },
      std::chrono::seconds(10),
      [&] {
        std::lock_guard<std::mutex> guard(meeting.lock);
        meeting.give_up = true;
        meeting.changed.notify_all();
      }));
  log_capture_on_message({});
  EXPECT_TRUE(done);
  // The host runs the context once start-up has returned.
  EXPECT_TRUE(wait_until(
      [&] {
        std::lock_guard<std::mutex> guard(meeting.lock);
        return meeting.served || meeting.give_up;
      },
      std::chrono::seconds(20), context));
  if (changer.joinable())
    changer.join();
  fake_object_on_read(host.channels[0], {});
  fake_object_on_read(host.channels[1], {});
  EXPECT_EQ(conf_value("Audio.A0", "NbrOfChannels"), "7");
  g_main_context_unref(context);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, StartupNotifyTest,
    ::testing::Values(StartupNotifyCase{ "log_writer_sets", StartupNotify::log_writer_sets },
                      StartupNotifyCase{ "getter_notifies", StartupNotify::getter_notifies }),
    [](const auto &info) { return std::string(info.param.name); });

// Two handlers in two threads while start-up is still to catch up: both
// keep which run wrote their key, under the plug-in's lock, and start-up's
// catch-up then reads what they kept. Only that lock orders these accesses;
// ThreadSanitizer must see it do so (it sees nothing of what GLib's own
// code does), so this case fails under it while the lock is invisible.
TEST_F(StartupTest, HandlersDuringTheCatchUpAreSerialisedAsThreadSanitizerSees)
{
  FakeHost host({ fake_channel_new(1, TRUE, 2, "mic"), fake_channel_new(2, FALSE, 1, "line") }, {});
  std::atomic<std::thread::id> startup_thread;
  int reads = 0;
  fake_object_on_read(host.channels[1], [&](const char *property) {
    if (std::this_thread::get_id() != startup_thread.load() || !g_str_equal(property, "source") ||
        ++reads != 2)
      return;
    // Neither thread is joined before both have run, so that nothing but
    // the plug-in's lock orders their handlers.
    std::thread first([&] { g_object_set(host.channels[0], "nbr-of-channels", 5, nullptr); });
    std::thread second([&] { g_object_set(host.channels[1], "nbr-of-channels", 6, nullptr); });
    first.join();
    second.join();
  });

  EXPECT_TRUE(returns_within(
      [&] {
        startup_thread = std::this_thread::get_id();
        start_plugin(host);
      },
      std::chrono::seconds(10)));
  fake_object_on_read(host.channels[1], {});

  EXPECT_EQ(reads, 2);
  EXPECT_EQ(conf_value("Audio.A0", "NbrOfChannels"), "5");
  EXPECT_EQ(conf_value("Audio.A1", "NbrOfChannels"), "6");
}

}  // namespace
