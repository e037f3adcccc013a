// Change propagation: every change of a mapped property written at once,
// and the daemon prompted while it owns its name.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <cerrno>

#include <sys/stat.h>

#include "dbusclient.h"
#include "plugin_fixture.h"

namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Compared as a whole string, so it must match the plug-in's debug message to the letter. It has
// no newline at its end, unlike the warnings expected below. ReentryTest also uses it as the
// signal at which its log writer sets a property.
const char PROMPT[] = "Prompting audiod to reread its conf file";

// Tests either call start_host() or assign their own FakeHost to `host` and start the plug-in
// themselves, when they need other objects or stub arguments. The accessors index into `host`, so
// they can be used only once it is filled.
class NotifyTest : public PluginTest {
 protected:
  // Two channels and one device, started against a missing file, which
  // start-up then creates (and prompts the daemon, when it is there).
  void start_host(bool with_daemon)
  {
    host = two_channels_one_device();
    if (with_daemon) {
      start_with_daemon(host);
      return;
    }
    // A failed ASSERT returns from this helper only: the failure is recorded, but the calling test
    // still runs on.
    ASSERT_TRUE(start_plugin(host));
    // Drops start-up's own messages, so that a test can expect an empty log after its change.
    log_capture_clear();
  }

  // @i is the position in the array, not the id. The group follows the id: id 1 is written to
  // Audio.A0.
  GObject *channel(int i) { return host.channels[i]; }
  GObject *device() { return host.devices[0]; }

  FakeHost host;
};

struct ChangeCase {
  const char *name;
  // True changes the second channel, whose group is Audio.A1; false changes the only device, whose
  // group is AudioSource.A0.
  bool channel;
  const char *property;
  // Decides how the text in `value` is turned into the GValue that is set.
  GType type;
  const char *value;  // as the property takes it, and as the file holds it
  const char *group;
  const char *key;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of its
// type; failures then show the case's name instead of its bytes.
void PrintTo(const ChangeCase &c, std::ostream *os) { *os << c.name; }

class MappedChangeTest : public NotifyTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(MappedChangeTest, IsWrittenAtOnceAndPrompted)
{
  const ChangeCase &c = GetParam();
  // Does not use start_host(): the stub must be given the conf file's path, so that files_seen()
  // can tell what the file held at each prompt.
  host = two_channels_one_device();
  start_with_daemon(host, 1, { "--conf", conf_path });
  GObject *object = c.channel ? channel(1) : device();
  g_auto(GValue) value = G_VALUE_INIT;
  g_value_init(&value, G_TYPE_STRING);
  g_value_set_string(&value, c.value);
  g_auto(GValue) typed = G_VALUE_INIT;
  g_value_init(&typed, c.type);
  // The case holds its value as text, so "true" becomes TRUE and "-3" becomes -3; a string is
  // copied as it is, both GValues being of type string.
  if (c.type == G_TYPE_BOOLEAN)
    g_value_set_boolean(&typed, g_str_equal(c.value, "true"));
  else if (c.type == G_TYPE_INT)
    g_value_set_int(&typed, atoi(c.value));
  else
    g_value_copy(&value, &typed);

  // GObject runs the "notify" handlers inside this call, in this thread, so the file can be
  // checked on the next line without waiting.
  g_object_set_property(object, c.property, &typed);

  EXPECT_EQ(conf_value(c.group, c.key), c.value);
  EXPECT_THAT(log_messages(G_LOG_LEVEL_DEBUG), ContainsTimes(1, PROMPT));
  EXPECT_EQ(prompts_since_start(), 1u);
  // The daemon, prompted, rereads the file with the change in it.
  ASSERT_EQ(stub.files_seen().size(), 2u);
  // Entry 0 comes from start-up's prompt and entry 1 from this change. Were the daemon prompted
  // before the write, entry 1 would still hold the old value.
  EXPECT_EQ(stub.files_seen()[1], read_conf());
}

// One case for each mapped property: three of a channel, four of a device. The names become part
// of the test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Properties, MappedChangeTest,
    ::testing::Values(
        ChangeCase{ "enabled", true, "enabled", G_TYPE_BOOLEAN, "true", "Audio.A1", "Enabled" },
        ChangeCase{ "channel_nbr", true, "nbr-of-channels", G_TYPE_INT, "6", "Audio.A1",
                    "NbrOfChannels" },
        ChangeCase{ "source", true, "source", G_TYPE_STRING, "usb", "Audio.A1", "Source" },
        ChangeCase{ "encoder", false, "encoder-type", G_TYPE_STRING, "opus", "AudioSource.A0",
                    "AudioEncoding" },
        ChangeCase{ "device_nbr", false, "nbr-of-channels", G_TYPE_INT, "-3", "AudioSource.A0",
                    "NbrOfChannels" },
        ChangeCase{ "sample_rate", false, "sample-rate", G_TYPE_INT, "44100", "AudioSource.A0",
                    "SampleRate" },
        ChangeCase{ "bit_rate", false, "bit-rate", G_TYPE_INT, "2147483647", "AudioSource.A0",
                    "BitRate" }),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(NotifyTest, SameValueIsWrittenAndPromptedAgain)
{
  start_host(true);
  const FileStamp before = file_stamp(conf_path);

  // Whatever the property was before, the first call leaves it TRUE, so the second surely sets an
  // equal value. GObject still notifies, and the handler must not skip the write: two sets, two
  // prompts.
  g_object_set(channel(0), "enabled", TRUE, nullptr);
  g_object_set(channel(0), "enabled", TRUE, nullptr);

  EXPECT_FALSE(file_stamp(conf_path) == before);
  EXPECT_EQ(prompts_since_start(), 2u);
}

TEST_F(NotifyTest, NullStringIsWrittenEmpty)
{
  start_host(false);

  // The first nullptr is the value, the second ends the argument list.
  g_object_set(channel(0), "source", nullptr, nullptr);

  EXPECT_EQ(conf_value("Audio.A0", "Source"), "");
}

TEST_F(NotifyTest, RemovedGroupComesBackWithOneKeyAndForeignContentSurvives)
{
  start_host(false);
  // Takes away all the groups of the objects, behind the plug-in's back. The handler must work
  // from the file as it is now, not from a copy kept since start-up.
  write_conf("[Audio]\nNbrOfConfigs=2\nLogLevel=4\n\n[Network]\nPort=4000\n");

  g_object_set(channel(1), "source", "usb", nullptr);

  // Only the changed key returns: Audio.A1 gets no Enabled or NbrOfChannels, Audio.A0 stays away,
  // and the new group goes after the foreign ones.
  EXPECT_EQ(read_conf(),
            "[Audio]\nNbrOfConfigs=2\nLogLevel=4\n\n[Network]\nPort=4000\n\n"
            "[Audio.A1]\nSource=usb\n");
}

TEST_F(NotifyTest, UnmappedChangeWritesAndLogsNothing)
{
  start_host(true);
  const FileStamp before = file_stamp(conf_path);

  // "id" and "index" only choose an object's group and have no key of their own, so setting them
  // must leave even the file's stamp alone.
  g_object_set(channel(0), "id", 1, nullptr);
  g_object_set(device(), "index", 0, nullptr);

  EXPECT_TRUE(file_stamp(conf_path) == before);
  EXPECT_THAT(log_messages(), IsEmpty());
  EXPECT_EQ(prompts_since_start(), 0u);
}

TEST_F(NotifyTest, AnyChangeWithTheFileMissingWarnsAndCreatesNothing)
{
  start_host(true);
  ASSERT_EQ(unlink(conf_path), 0);

  // "id" is not mapped, yet it warns like "bit-rate" does: the file is read before the property is
  // looked up, hence two equal warnings below.
  g_object_set(channel(0), "id", 1, nullptr);
  g_object_set(device(), "bit-rate", 64000, nullptr);

  // Worked out while the file is still missing, so that it gives the same reason as the handler
  // met.
  const std::string warning = "Failed to read conf file; error " + load_error(conf_path) + "\n";
  EXPECT_THAT(log_messages(G_LOG_LEVEL_WARNING), ElementsAre(warning, warning));
  EXPECT_FALSE(file_stamp(conf_path).exists);
  EXPECT_EQ(prompts_since_start(), 0u);
}

// An editor that rewrites the file in place empties it for a moment: a
// change then must not rebuild it from its one key.
TEST_F(NotifyTest, EmptiedFileIsNotRebuiltFromOneKey)
{
  start_host(true);
  write_conf("");

  g_object_set(channel(0), "enabled", FALSE, nullptr);

  EXPECT_THAT(log_messages(G_LOG_LEVEL_WARNING),
              ElementsAre("Failed to read conf file; error The file is empty\n"));
  // Start-up does rebuild an empty file, since it writes every object's keys; a handler would
  // write just one and lose the rest.
  EXPECT_EQ(read_conf(), "");
  EXPECT_EQ(prompts_since_start(), 0u);
}

TEST_F(NotifyTest, UnsupportedTypeIsWarnedOnEveryChangeAndNeverWritten)
{
  // Unsigned and enum values are the unsupported ones here; the classes also lack some mapped
  // properties, which start-up has to get past.
  GType odd_channel = fake_class("UnsignedChannel", { { "id", G_TYPE_INT },
                                                      { "nbr-of-channels", G_TYPE_UINT },
                                                      { "source", G_TYPE_STRING } });
  GType odd_device = fake_class("EnumDevice", { { "index", G_TYPE_INT },
                                                { "encoder-type", fake_encoding_get_type() } });
  host = FakeHost({ G_OBJECT(g_object_new(odd_channel, "id", 1, "source", "mic", nullptr)) },
                  { G_OBJECT(g_object_new(odd_device, "index", 0, nullptr)) });
  start_with_daemon(host);
  // Taken after start-up, which creates the file with what it can mirror; only the changes below
  // are being judged.
  const std::string before = read_conf();
  const FileStamp stamp = file_stamp(conf_path);

  for (guint n = 1; n <= 3; n++)
    g_object_set(host.channels[0], "nbr-of-channels", n, nullptr);
  g_object_set(host.devices[0], "encoder-type", 1, nullptr);

  // Three changes of the channel and one of the device: the warning is repeated each time, not
  // given once per property. Its small "u" sets it apart from start-up's "Unknown spec value
  // type".
  EXPECT_THAT(log_messages(), ElementsAre("unknown spec value type\n", "unknown spec value type\n",
                                          "unknown spec value type\n", "unknown spec value type\n"));
  EXPECT_TRUE(file_stamp(conf_path) == stamp);
  EXPECT_EQ(read_conf(), before);
  EXPECT_EQ(prompts_since_start(), 0u);
}

TEST_F(NotifyTest, AbsentDaemonIsNeitherCalledNorMentioned)
{
  start_host(false);
  drain_main_context();

  g_object_set(channel(0), "enabled", FALSE, nullptr);

  EXPECT_EQ(conf_value("Audio.A0", "Enabled"), "false");
  EXPECT_THAT(log_messages(), IsEmpty());
}

// A change made while the watch knows the daemon gone is not called then,
// and says nothing; the watch prompts for it once, when it next reports
// the daemon there, for the daemon may have come back before the watch saw
// it. The next change prompts as usual.
TEST_F(NotifyTest, DaemonThatLeftIsNotCalledAndPromptedOnceItIsBack)
{
  start_host(true);
  stub.stop();
  ASSERT_TRUE(wait_presence(false));
  log_capture_clear();

  g_object_set(channel(0), "enabled", FALSE, nullptr);

  EXPECT_EQ(conf_value("Audio.A0", "Enabled"), "false");
  EXPECT_THAT(log_messages(), IsEmpty());
  ASSERT_TRUE(stub.start({ "--conf", conf_path }));
  ASSERT_TRUE(wait_presence(true));
  EXPECT_TRUE(stub.wait_calls(1));
  EXPECT_THAT(log_messages(), IsEmpty());

  g_object_set(channel(0), "enabled", TRUE, nullptr);

  EXPECT_TRUE(stub.wait_calls(2));
  stub.stop();
  EXPECT_EQ(stub.calls(), 2u);
  EXPECT_THAT(stub.files_seen().front(), HasSubstr("[Audio.A0]\nEnabled=false\n"));
}

// The daemon stops, the watch reports it gone, and the daemon comes back
// before the watch reports it (its main context not run meanwhile): a
// change written then is prompted once the watch reports the daemon.
TEST_F(NotifyTest, ChangeWhileTheDaemonIsBackButNotYetReportedIsPrompted)
{
  ASSERT_TRUE(stub.start({ "--conf", conf_path }));
  host = two_channels_one_device();
  // The watch reports in a context of its own, which the test runs when it
  // chooses.
  GMainContext *watch_context = g_main_context_new();
  g_main_context_push_thread_default(watch_context);
  ASSERT_TRUE(start_plugin(host));
  g_main_context_pop_thread_default(watch_context);
  const auto presence = [&](bool present) {
    return wait_until([&] { return bool(dbusclient_get_audiod_on_bus()) == present; },
                      std::chrono::seconds(20), watch_context);
  };
  ASSERT_TRUE(presence(true));
  ASSERT_TRUE(stub.wait_calls(1));
  stub.stop();
  ASSERT_TRUE(presence(false));
  ASSERT_TRUE(stub.start({ "--conf", conf_path }));
  ASSERT_FALSE(dbusclient_get_audiod_on_bus());

  g_object_set(channel(0), "enabled", FALSE, nullptr);

  ASSERT_TRUE(presence(true));
  EXPECT_TRUE(stub.wait_calls(1));
  stub.stop();
  EXPECT_EQ(stub.calls(), 1u);
  EXPECT_THAT(stub.files_seen().back(), HasSubstr("[Audio.A0]\nEnabled=false\n"));
  g_main_context_unref(watch_context);
}

// The daemon answers a change's prompt with an error (it is on its way out,
// say), while its successor, which has read the file already, waits in the
// name's queue: once the successor owns the name, the watch's report of it
// is the one chance left to prompt it for the change.
TEST_F(NotifyTest, ChangeWhosePromptFailedIsPromptedToTheNextOwner)
{
  host = FakeHost({ fake_channel_new(1, TRUE, 2, "mic") }, {});
  start_with_daemon(host, 1, { "--fail" });
  // The successor: a connection of its own, serving the method, queued.
  const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  g_autoptr(GDBusConnection) successor = g_dbus_connection_new_for_address_sync(
      g_getenv("DBUS_SYSTEM_BUS_ADDRESS"), flags, nullptr, nullptr, nullptr);
  ASSERT_NE(successor, nullptr);
  g_dbus_connection_set_exit_on_close(successor, FALSE);
  g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(
      "<node><interface name='com.velk.Audiod1'><method name='SettingsUpdated'/></interface></node>", nullptr);
  std::atomic<int> calls{ 0 };
  GDBusInterfaceVTable vtable{};
  vtable.method_call = [](GDBusConnection *, const char *, const char *, const char *, const char *,
                          GVariant *, GDBusMethodInvocation *invocation, gpointer data) {
    ++*static_cast<std::atomic<int> *>(data);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  };
  ASSERT_NE(g_dbus_connection_register_object(successor, "/com/velk/Audiod1", node->interfaces[0],
                                              &vtable, &calls, nullptr, nullptr),
            0u);
  g_autoptr(GVariant) queued = g_dbus_connection_call_sync(
      successor, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "com.velk.Audiod1", 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, nullptr);
  ASSERT_NE(queued, nullptr);
  guint32 answer = 0;
  g_variant_get(queued, "(u)", &answer);
  ASSERT_EQ(answer, 2u) << "the successor is not queued (DBUS_REQUEST_NAME_REPLY_IN_QUEUE)";

  g_object_set(channel(0), "source", "usb", nullptr);
  ASSERT_EQ(conf_value("Audio.A0", "Source"), "usb");
  stub.stop();

  EXPECT_TRUE(wait_until([&] { return calls.load() > 0; }, std::chrono::seconds(20)))
      << "the successor was never asked to reread the file";
  g_dbus_connection_close_sync(successor, nullptr, nullptr);
}

// The watch's prompt logs nothing, so a host's log writer that sets a
// property on a message cannot make the handler log inside it (which GLib
// makes fatal).
TEST_F(NotifyTest, WatchsPromptLogsNothing)
{
  ASSERT_TRUE(stub.start());
  start_host(false);
  g_object_set(channel(0), "enabled", FALSE, nullptr);
  std::atomic<bool> set{ false };
  log_capture_on_message([&](const std::string &) {
    if (!set.exchange(true))
      g_object_set(channel(1), "enabled", TRUE, nullptr);
  });

  ASSERT_TRUE(wait_presence(true));
  EXPECT_TRUE(stub.wait_calls(2));
  log_capture_on_message({});

  EXPECT_FALSE(set.load());
  EXPECT_THAT(log_messages(), IsEmpty());
}

// A change written while the daemon runs but before the watch has first
// reported: the watch prompts the daemon for it once it reports, whether the
// change looked at the presence flag before the report (and left the prompt
// to the watch) or after it (and prompted itself). The change's run waits
// at a getter, holding the plug-in's lock, until the report has been made
// or not.
struct EarlyChangeCase {
  const char *name;
  bool change_looks_first;
};

void PrintTo(const EarlyChangeCase &c, std::ostream *os) { *os << c.name; }

class EarlyChangeTest : public NotifyTest, public ::testing::WithParamInterface<EarlyChangeCase> {};

TEST_P(EarlyChangeTest, IsPromptedOnceTheWatchReports)
{
  const bool change_looks_first = GetParam().change_looks_first;
  ASSERT_TRUE(stub.start({ "--conf", conf_path }));
  host = two_channels_one_device();
  // The watch reports in a context of its own, which the test runs only
  // once the change is where the case wants it: waiting for the stub's
  // lines runs the default one.
  g_autoptr(GMainContext) watch_context = g_main_context_new();
  g_main_context_push_thread_default(watch_context);
  ASSERT_TRUE(start_plugin(host));
  g_main_context_pop_thread_default(watch_context);
  ASSERT_TRUE(stub.wait_calls(1));
  ASSERT_FALSE(dbusclient_get_audiod_on_bus());
  std::mutex lock;
  std::condition_variable changed;
  bool reading = false, released = change_looks_first;
  std::atomic<std::thread::id> changing_thread;
  fake_object_on_read(channel(0), [&](const char *property) {
    if (std::this_thread::get_id() != changing_thread.load() || !g_str_equal(property, "enabled"))
      return;
    std::unique_lock<std::mutex> guard(lock);
    reading = true;
    changed.notify_all();
    changed.wait(guard, [&] { return released; });
  });
  std::thread changer([&] {
    changing_thread = std::this_thread::get_id();
    g_object_set(channel(0), "enabled", FALSE, nullptr);
  });
  if (change_looks_first) {
    changer.join();
    EXPECT_THAT(log_messages(G_LOG_LEVEL_DEBUG), Not(Contains(PROMPT)));
  } else {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return reading; });
  }

  EXPECT_TRUE(wait_until([] { return bool(dbusclient_get_audiod_on_bus()); }, std::chrono::seconds(20),
                         watch_context));
  if (!change_looks_first) {
    {
      std::lock_guard<std::mutex> guard(lock);
      released = true;
    }
    changed.notify_all();
    changer.join();
  }

  EXPECT_TRUE(stub.wait_calls(2));
  fake_object_on_read(channel(0), {});
  stub.stop();
  EXPECT_EQ(stub.calls(), 2u);
  EXPECT_THAT(stub.files_seen().back(), HasSubstr("[Audio.A0]\nEnabled=false\n"));
  // The change's own prompt says so; the watch's says nothing.
  EXPECT_THAT(log_messages(G_LOG_LEVEL_DEBUG), ContainsTimes(change_looks_first ? 0 : 1, PROMPT));
}

INSTANTIATE_TEST_SUITE_P(Orders, EarlyChangeTest,
                         ::testing::Values(EarlyChangeCase{ "change_looks_first", true },
                                           EarlyChangeCase{ "watch_reports_first", false }),
                         [](const auto &info) { return std::string(info.param.name); });

// A second start-up does not forget the daemon the first one's watch knows:
// a change made right after it, before its own watch reports, is prompted.
TEST_F(NotifyTest, SecondStartupKeepsWhatTheWatchKnows)
{
  start_host(true);

  ASSERT_TRUE(start_plugin(host));
  g_object_set(channel(0), "enabled", FALSE, nullptr);

  EXPECT_TRUE(dbusclient_get_audiod_on_bus());
  EXPECT_THAT(log_messages(G_LOG_LEVEL_DEBUG), Contains(PROMPT));
  EXPECT_TRUE(stub.wait_calls(2));
}

TEST_F(NotifyTest, DaemonErrorIsWarnedAndTheFileStaysWritten)
{
  // Started by hand, because the stub must be told to answer each call with an error.
  ASSERT_TRUE(stub.start({ "--fail" }));
  host = FakeHost({ fake_channel_new(1, TRUE, 2, "mic") }, {});
  ASSERT_TRUE(start_plugin(host));
  ASSERT_TRUE(wait_presence(true));
  log_capture_clear();

  g_object_set(host.channels[0], "source", "usb", nullptr);
  // A second change shows that a failed call stops neither the next write nor the next prompt.
  g_object_set(host.channels[0], "source", "hdmi", nullptr);

  EXPECT_EQ(conf_value("Audio.A0", "Source"), "hdmi");
  // The stub's error as GDBus hands it to the caller.
  g_autoptr(GError) remote = g_dbus_error_new_for_dbus_error("com.velk.Audiod1.Error.Failed",
                                                             "audiod-stub was told to fail");
  // GDBus puts "GDBus.Error:" and the remote error's name before the message, so the expected text
  // is taken from an error built the same way.
  const std::string warning =
      std::string("Failed SettingsUpdated method call; error ") + remote->message + "\n";
  EXPECT_THAT(log_messages(G_LOG_LEVEL_WARNING), ElementsAre(warning, warning));
}

TEST_F(NotifyTest, FailedWriteIsWarnedLeavesTheFileAndPromptsNobody)
{
  start_host(true);
  const std::string before = read_conf();
  ASSERT_TRUE(obey_file_permissions());
  ASSERT_EQ(chmod(dir.c_str(), 0555), 0);

  g_object_set(channel(0), "enabled", FALSE, nullptr);

  EXPECT_THAT(log_messages(), ElementsAre(AllOf(StartsWith("Failed to set contents full, with error "),
                                                EndsWith(std::string(g_strerror(EACCES)) + "\n"))));
  EXPECT_EQ(read_conf(), before);
  EXPECT_EQ(prompts_since_start(), 0u);
}

TEST_F(NotifyTest, EveryObjectIsSubscribedInArrayOrder)
{
  // Ids and indexes are out of array order on purpose, to tell an object's position from its
  // group.
  host = FakeHost({ fake_channel_new(5, TRUE, 2, "a"), nullptr, fake_channel_new(1, TRUE, 2, "b") },
                  { fake_device_new(3, "aac", 2, 1, 1), fake_device_new(0, "aac", 2, 1, 1) });

  ASSERT_TRUE(start_plugin(host));

  // Channels are numbered from 1 and devices from 0. The empty slot keeps its number, so the third
  // element is channel 3.
  EXPECT_THAT(log_messages(G_LOG_LEVEL_DEBUG),
              ElementsAre("connect to notifications from channel 1",
                          "connect to notifications from channel 3",
                          "connect to notifications from device 0",
                          "connect to notifications from device 1"));
  EXPECT_THAT(log_messages(G_LOG_LEVEL_WARNING),
              ContainsTimes(1, "Skipping channel 2: not an object\n"));
  g_object_set(host.channels[2], "source", "changed", nullptr);
  g_object_set(host.devices[0], "bit-rate", 7, nullptr);
  // The third channel has id 1 and so goes to Audio.A0; the first device has index 3 and goes to
  // AudioSource.A3.
  EXPECT_EQ(conf_value("Audio.A0", "Source"), "changed");
  EXPECT_EQ(conf_value("AudioSource.A3", "BitRate"), "7");
}

TEST_F(NotifyTest, ObjectsOfAHostThatWasNotReconciledAreStillFollowed)
{
  GType host_without_devices = fake_class("HostWithoutDevices", { { "channels", G_TYPE_PTR_ARRAY } });
  host = FakeHost({ fake_channel_new(1, TRUE, 2, "mic") }, {}, host_without_devices);
  write_conf("[Audio]\nNbrOfConfigs=1\n");

  ASSERT_TRUE(start_plugin(host));
  g_object_set(host.channels[0], "nbr-of-channels", 8, nullptr);

  // Enabled and Source are absent, which shows that start-up did not reconcile; the one key comes
  // from the handler.
  EXPECT_EQ(read_conf(), "[Audio]\nNbrOfConfigs=1\n\n[Audio.A0]\nNbrOfChannels=8\n");
}

// Threads that each change their own object: GObject never merges their
// notifications, so each change's write can be checked right after it.
TEST_F(NotifyTest, ConcurrentChangesAreWrittenOneAfterAnother)
{
  constexpr int THREADS = 8;
  constexpr int CHANGES = 25;
  std::vector<GObject *> channels, devices;
  for (int i = 0; i < THREADS / 2; i++) {
    // Ids from 1 and indexes from 0 give thread t its own group. The changed properties start at
    // 0, so the values 1 to 25 are all new.
    channels.push_back(fake_channel_new(i + 1, TRUE, 0, "mic"));
    devices.push_back(fake_device_new(i, "aac", 2, 0, 0));
  }
  host = FakeHost(channels, devices);
  start_with_daemon(host);
  std::atomic<int> notifications{ 0 };
  // The plus sign turns the lambda into a plain function pointer, which G_CALLBACK can cast.
  auto count = +[](GObject *, GParamSpec *, gpointer counter) {
    (*static_cast<std::atomic<int> *>(counter))++;
  };
  for (GObject *object : host.channels)
    g_signal_connect(object, "notify::nbr-of-channels", G_CALLBACK(count), &notifications);
  for (GObject *object : host.devices)
    g_signal_connect(object, "notify::sample-rate", G_CALLBACK(count), &notifications);

  std::atomic<int> lost{ 0 };
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; t++) {
    // @t is captured by value because the loop goes on changing it; the rest is captured by
    // reference, so the threads must be joined before this scope ends.
    threads.emplace_back([&, t] {
      const bool is_channel = t < THREADS / 2;
      // Threads 0 to 3 take the channels and 4 to 7 the devices: thread 5 changes devices[1], in
      // AudioSource.A1.
      GObject *object = is_channel ? host.channels[t] : host.devices[t - THREADS / 2];
      g_autofree char *group = is_channel ? g_strdup_printf("Audio.A%d", t)
                                          : g_strdup_printf("AudioSource.A%d", t - THREADS / 2);
      const char *property = is_channel ? "nbr-of-channels" : "sample-rate";
      const char *key = is_channel ? "NbrOfChannels" : "SampleRate";
      for (int value = 1; value <= CHANGES; value++) {
        g_object_set(object, property, value, nullptr);
        // Only this thread writes this key, so every later file holds it.
        g_autoptr(GKeyFile) key_file = g_key_file_new();
        // Each handler rewrites the whole file, so two runs that overlapped could put back an
        // older copy of another thread's key. A file that does not load counts as lost too.
        if (!g_key_file_load_from_file(key_file, conf_path, G_KEY_FILE_NONE, nullptr) ||
            g_key_file_get_integer(key_file, group, key, nullptr) != value)
          lost++;
      }
    });
  }
  for (std::thread &thread : threads)
    thread.join();

  EXPECT_EQ(lost, 0);
  // 8 threads with 25 changes each make 200 notifications; the log and the daemon must show the
  // same number of prompts.
  EXPECT_EQ(notifications, THREADS * CHANGES);
  for (int i = 0; i < THREADS / 2; i++) {
    g_autofree char *channel_group = g_strdup_printf("Audio.A%d", i);
    g_autofree char *device_group = g_strdup_printf("AudioSource.A%d", i);
    EXPECT_EQ(conf_value(channel_group, "NbrOfChannels"), std::to_string(CHANGES));
    EXPECT_EQ(conf_value(device_group, "SampleRate"), std::to_string(CHANGES));
  }
  EXPECT_THAT(log_messages(G_LOG_LEVEL_DEBUG), ContainsTimes(int(notifications), PROMPT));
  EXPECT_EQ(prompts_since_start(), unsigned(notifications));
}

// A mapped property that cannot be read is one the object does not have:
// start-up warns of it and leaves its key as it is, and a change of it
// writes nothing.
TEST_F(NotifyTest, WriteOnlyPropertyLeavesItsKeyAsItIs)
{
  GType type = fake_class("WriteOnlySourceChannel", { { "id", G_TYPE_INT },
                                                      { "enabled", G_TYPE_BOOLEAN },
                                                      { "nbr-of-channels", G_TYPE_INT },
                                                      { "source", G_TYPE_STRING, G_PARAM_WRITABLE } });
  host = FakeHost({ G_OBJECT(g_object_new(type, "id", 1, "enabled", TRUE, "nbr-of-channels", 2,
                                          "source", "usb", nullptr)) },
                  {});
  // All keys but Source agree with the object, so a changed stamp could only mean that Source was
  // taken for a difference.
  write_conf("[Audio]\nNbrOfConfigs=1\n\n[Audio.A0]\nEnabled=true\nNbrOfChannels=2\nSource=line-in\n");
  const FileStamp stamp = file_stamp(conf_path);

  ASSERT_TRUE(start_plugin(host));
  EXPECT_THAT(log_messages(G_LOG_LEVEL_WARNING), ElementsAre("Unknown property source\n"));
  log_capture_clear();
  // GObject emits no "notify" when a property that is not readable is set, so not even a warning
  // follows.
  g_object_set(host.channels[0], "source", "hdmi", nullptr);

  EXPECT_THAT(log_messages(G_LOG_LEVEL_WARNING), IsEmpty());
  EXPECT_TRUE(file_stamp(conf_path) == stamp);
  EXPECT_EQ(conf_value("Audio.A0", "Source"), "line-in");
}

// How a "notify" reaches the handler again in the thread it runs in, from
// its first read of channel 1's "source" or its first message: GObject
// delivers one of the same object only once the handler has returned, on
// some releases, and one of another object at once.
enum class Reentry {
  getter_notifies_what_it_reads,
  getter_sets,
  log_writer_sets
};

struct ReentryCase {
  const char *name;
  Reentry how;
  // Has no effect when the getter only notifies, as nothing is set then.
  bool other_object;  // sets channel 2's "nbr-of-channels", else channel 1's
};

void PrintTo(const ReentryCase &c, std::ostream *os) { *os << c.name; }

class ReentryTest : public NotifyTest, public ::testing::WithParamInterface<ReentryCase> {};

// The handler holds its lock while it reads the property and logs: a
// notification that comes back to it meanwhile, in its own thread, must
// neither wait for that lock nor be lost. It is written once the run it
// came in has written its own change, and the daemon prompted for each.
TEST_P(ReentryTest, IsWrittenAfterTheRunItCameIn)
{
  const ReentryCase &c = GetParam();
  host = two_channels_one_device();
  start_with_daemon(host, 1, { "--conf", conf_path });
  GObject *object = channel(0);
  GObject *set = c.other_object ? channel(1) : object;
  const char *set_group = c.other_object ? "Audio.A1" : "Audio.A0";
  // Lets the hook act once: the nested change makes the handler read and log again, which would
  // otherwise set off another one without end.
  std::atomic<bool> armed{ true };
  if (c.how == Reentry::log_writer_sets) {
    log_capture_on_message([&](const std::string &message) {
      if (message == PROMPT && armed.exchange(false))
        g_object_set(set, "nbr-of-channels", 7, nullptr);
    });
  } else {
    fake_object_on_read(object, [&](const char *property) {
      // The name is tested first, so that a read of another property does not disarm the hook.
      if (!g_str_equal(property, "source") || !armed.exchange(false))
        return;
      if (c.how == Reentry::getter_notifies_what_it_reads)
        g_object_notify(object, "source");
      else
        g_object_set(set, "nbr-of-channels", 7, nullptr);
    });
  }

  // A handler waiting for its own lock would hang here for good; the time limit turns that into a
  // failure.
  EXPECT_TRUE(returns_within([&] { g_object_set(object, "source", "usb", nullptr); },
                             std::chrono::seconds(10)));
  // The hooks capture this test's locals by reference, so they are removed before those go.
  log_capture_on_message({});
  fake_object_on_read(object, {});

  // Proves that the hook fired; without it the test could pass with no re-entry at all.
  EXPECT_FALSE(armed);
  EXPECT_EQ(conf_value("Audio.A0", "Source"), "usb");
  if (c.how != Reentry::getter_notifies_what_it_reads) {
    EXPECT_EQ(conf_value(set_group, "NbrOfChannels"), "7");
  }
  EXPECT_EQ(prompts_since_start(), 2u);
  // The daemon reread the file after each write: the source first.
  const std::vector<std::string> seen = stub.files_seen();
  // Start-up's prompt, the source's and the nested change's.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_NE(seen[1].find("Source=usb"), std::string::npos);
  // The nested value must not be in the file yet at the second prompt: it has a write and a prompt
  // of its own, after the outer one.
  EXPECT_EQ(seen[1].find("NbrOfChannels=7"), std::string::npos);
  EXPECT_EQ(seen[2], read_conf());
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ReentryTest,
    ::testing::Values(
        ReentryCase{ "getter_notifies_what_it_reads", Reentry::getter_notifies_what_it_reads, false },
        ReentryCase{ "getter_sets_its_object", Reentry::getter_sets, false },
        ReentryCase{ "getter_sets_another_object", Reentry::getter_sets, true },
        ReentryCase{ "log_writer_sets_the_object", Reentry::log_writer_sets, false },
        ReentryCase{ "log_writer_sets_another_object", Reentry::log_writer_sets, true }),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
