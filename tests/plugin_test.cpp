// Start-up: reconciling the file with the host's objects, and the entry
// points' result.
#include <atomic>
#include <thread>

#include <sys/stat.h>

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
  int n_channels;  // channels with ids 1.., enabled, 2 channels, source "mic"
  int n_devices;   // devices with indexes 0.., "pcm", 2, 44100, 0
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

} // namespace
