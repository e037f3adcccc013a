// The one writer: start-up's work and the handler's runs share the file
// through one lock, and start-up's work never writes a value older than
// one a run wrote after its mark.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

#include "plugin.h"
#include "plugin_fixture.h"

namespace {

using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::Not;

using WriterTest = PluginTest;

constexpr char PROMPT[] = "Prompting audiod to reread its conf file";

// A one-shot gate that a thread waits at and another opens.
struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  bool reached = false;
  bool open = false;

  // Says it was reached, then waits until it is opened.
  void pass()
  {
    std::unique_lock<std::mutex> guard(lock);
    reached = true;
    changed.notify_all();
    changed.wait(guard, [&] { return open; });
  }
  // Waits until it is reached; a gate never reached by the deadline ends
  // the process, with a message, rather than leaving the test to hang.
  void wait_reached()
  {
    const gint64 deadline = scaled_deadline();
    std::unique_lock<std::mutex> guard(lock);
    while (!reached) {
      if (g_get_monotonic_time() > deadline)
        g_error("a gate was never reached");
      changed.wait_for(guard, std::chrono::milliseconds(10));
    }
  }
  void let_through()
  {
    std::lock_guard<std::mutex> guard(lock);
    open = true;
    changed.notify_all();
  }
};

// Sets @object's "source" from another thread, as a host's other thread
// would, and waits until the set has returned.
void set_source_elsewhere(GObject *object, const char *source)
{
  std::thread([&] { g_object_set(object, "source", source, nullptr); }).join();
}

// A whole start-up of @host's file at @path in this thread, with a main
// context of its own, as a thread of the host's other than the first would
// make it.
void start_here(GObject *host, const char *path)
{
  GMainContext *context = g_main_context_new();
  g_main_context_push_thread_default(context);
  plugin_init(host, path, nullptr);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

// The same in a thread of its own.
void start_in_a_thread(GObject *host, const char *path)
{
  std::thread([&] { start_here(host, path); }).join();
}

// A getter that notifies as start-up re-reads it has that notification held
// back, and read again at the end. While the second of two is read there,
// another thread changes the first, whose read is done: the handler's
// write of that change was made after the held notification's mark and
// must not be overwritten by the older value read for it.
TEST_F(WriterTest, ChangeMadeWhileHeldBackNotificationsAreReadIsNotOverwritten)
{
  FakeHost host({ fake_channel_new(1, TRUE, 2, "mic"), fake_channel_new(2, FALSE, 1, "line") }, {});
  GObject *first = host.channels[0], *second = host.channels[1];
  std::atomic<std::thread::id> startup_thread;
  int enabled_reads = 0, source_reads = 0;
  fake_object_on_read(first, [&](const char *property) {
    if (std::this_thread::get_id() == startup_thread.load() && g_str_equal(property, "enabled") &&
        ++enabled_reads == 2)
      g_object_notify(first, "enabled");
  });
  fake_object_on_read(second, [&](const char *property) {
    if (std::this_thread::get_id() != startup_thread.load() || !g_str_equal(property, "source"))
      return;
    if (++source_reads == 2)
      g_object_notify(second, "source");
    else if (source_reads == 3)
      std::thread([&] { g_object_set(first, "enabled", FALSE, nullptr); }).join();
  });

  EXPECT_TRUE(returns_within(
      [&] {
        startup_thread = std::this_thread::get_id();
        start_plugin(host);
      },
      std::chrono::seconds(10)));
  fake_object_on_read(first, {});
  fake_object_on_read(second, {});

  EXPECT_EQ(source_reads, 3);
  EXPECT_EQ(conf_value("Audio.A0", "Enabled"), "false");
}

// A second start-up while a run of the handler holds the lock, having
// loaded the file: its work goes to that run, which writes it after its
// own change, on the file as that change left it. The run's getter waits
// at a gate, opened once the second start-up has returned or from inside
// it; a key edited by hand meanwhile is reconciled all the same, and a
// notification held back in the second start-up's thread is written too,
// as the last of its work.
struct SecondStartupCase {
  const char *name;
  bool open_inside;  // the gate is opened as the second start-up subscribes
  bool held_back;    // its thread sets a property as it subscribes
};

void PrintTo(const SecondStartupCase &c, std::ostream *os) { *os << c.name; }

class SecondStartupDuringAChangeTest : public WriterTest,
                                       public ::testing::WithParamInterface<SecondStartupCase> {};

TEST_P(SecondStartupDuringAChangeTest, IsWrittenByTheRunHoldingTheLock)
{
  const SecondStartupCase &c = GetParam();
  FakeHost host({ fake_channel_new(1, TRUE, 2, "mic"), fake_channel_new(2, FALSE, 1, "line") }, {});
  GObject *first = host.channels[0], *second = host.channels[1];
  ASSERT_TRUE(start_plugin(host));
  g_autoptr(GKeyFile) edited = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(edited, conf_path, G_KEY_FILE_NONE, nullptr));
  g_key_file_set_integer(edited, "Audio.A1", "NbrOfChannels", 99);
  ASSERT_TRUE(g_key_file_save_to_file(edited, conf_path, nullptr));

  Gate gate;
  std::atomic<std::thread::id> changing_thread;
  fake_object_on_read(first, [&](const char *property) {
    if (std::this_thread::get_id() == changing_thread.load() && g_str_equal(property, "source"))
      gate.pass();
  });
  std::thread changer([&] {
    changing_thread = std::this_thread::get_id();
    g_object_set(first, "source", "usb", nullptr);
  });
  gate.wait_reached();
  log_capture_on_message([&](const std::string &message) {
    if (c.open_inside && message == "connect to notifications from channel 1")
      gate.let_through();
    if (c.held_back && message == "connect to notifications from channel 2")
      g_object_set(second, "source", "hdmi", nullptr);
  });

  EXPECT_TRUE(returns_within([&] { start_plugin(host); }, std::chrono::seconds(10),
                             [&] { gate.let_through(); }));
  log_capture_on_message({});
  gate.let_through();
  changer.join();
  fake_object_on_read(first, {});

  EXPECT_EQ(conf_value("Audio.A0", "Source"), "usb");
  EXPECT_EQ(conf_value("Audio.A1", "NbrOfChannels"), "1");
  EXPECT_EQ(conf_value("Audio.A1", "Source"), c.held_back ? "hdmi" : "line");
}

INSTANTIATE_TEST_SUITE_P(
    Gates, SecondStartupDuringAChangeTest,
    ::testing::Values(SecondStartupCase{ "opened_after_it_returned", false, false },
                      SecondStartupCase{ "opened_as_it_subscribes", true, false },
                      SecondStartupCase{ "with_a_change_held_back", false, true }),
    [](const auto &info) { return std::string(info.param.name); });

// Two start-ups in two threads, and no handler run at all. The first reads
// a change for its catch-up (made before it subscribed), then waits while
// the second runs whole: there a getter changes the same key again, which
// the first's subscription hands to the second's thread, and the second
// writes it as its work. The first's older value, handed over after, must
// not be written over what the second wrote.
TEST_F(WriterTest, OlderCatchUpOfOneStartupDoesNotUndoAnotherStartupsWrite)
{
  FakeHost host({ fake_channel_new(1, TRUE, 2, "mic"), fake_channel_new(2, FALSE, 1, "line") }, {});
  GObject *first = host.channels[0], *second = host.channels[1];
  Gate gate;
  std::atomic<std::thread::id> first_startup, second_startup;
  int first_reads = 0, second_reads = 0;
  fake_object_on_read(second, [&](const char *property) {
    if (!g_str_equal(property, "source"))
      return;
    if (std::this_thread::get_id() == first_startup.load() && ++first_reads == 1)
      g_object_set(first, "source", "usb", nullptr);
    else if (std::this_thread::get_id() == first_startup.load() && first_reads == 2)
      gate.pass();
    else if (std::this_thread::get_id() == second_startup.load() && ++second_reads == 1)
      g_object_set(first, "source", "hdmi", nullptr);
  });
  std::thread first_thread([&] {
    first_startup = std::this_thread::get_id();
    GMainContext *context = g_main_context_new();
    g_main_context_push_thread_default(context);
    start_plugin(host);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  });
  gate.wait_reached();

  EXPECT_TRUE(returns_within(
      [&] {
        second_startup = std::this_thread::get_id();
        start_plugin(host);
      },
      std::chrono::seconds(10), [&] { gate.let_through(); }));
  gate.let_through();
  first_thread.join();
  fake_object_on_read(second, {});

  ASSERT_GE(second_reads, 1) << "the second change was never made";
  EXPECT_EQ(conf_value("Audio.A0", "Source"), "hdmi");
}

// A second start-up reads an object, then another thread changes it, and
// the handler writes the change: the second start-up's reconcile, which
// read the older value, must neither write it back nor prompt the daemon
// to reread a file that holds it.
TEST_F(WriterTest, ChangeDuringASecondStartupsReadsIsNotUndoneByItsReconcile)
{
  ASSERT_TRUE(stub.start({ "--conf", conf_path }));
  FakeHost host({ fake_channel_new(1, TRUE, 2, "mic"), fake_channel_new(2, FALSE, 1, "line") }, {});
  GObject *first = host.channels[0], *second = host.channels[1];
  ASSERT_TRUE(start_plugin(host));
  ASSERT_TRUE(stub.wait_calls(1));
  std::atomic<bool> second_startup{ false };
  std::atomic<std::thread::id> startup_thread{ std::this_thread::get_id() };
  int reads = 0;
  fake_object_on_read(second, [&](const char *property) {
    if (second_startup && std::this_thread::get_id() == startup_thread.load() &&
        g_str_equal(property, "source") && ++reads == 1)
      std::thread([&] { g_object_set(first, "source", "usb", nullptr); }).join();
  });

  second_startup = true;
  start_plugin(host);
  fake_object_on_read(second, {});

  ASSERT_GE(reads, 1) << "the change was never made";
  EXPECT_EQ(conf_value("Audio.A0", "Source"), "usb");
  // Whatever the daemon was asked to reread after the change held it.
  stub.stop();
  ASSERT_FALSE(stub.files_seen().empty());
  const std::vector<std::string> after(stub.files_seen().begin() + 1, stub.files_seen().end());
  EXPECT_THAT(after, Each(HasSubstr("Source=usb")));
}

// Two channels of one id. A second start-up reads them; as it reads the
// second, another thread changes the first and then the second, and the
// first start-up's handler writes each in turn. The second start-up's
// catch-up finds the first changed since it read it, but the change reached
// a handler: writing it again would undo the later change of the second.
TEST_F(WriterTest, SecondStartupsCatchUpDoesNotReplayAChangeAHandlerWrote)
{
  FakeHost host({ fake_channel_new(1, TRUE, 2, "mic"), fake_channel_new(1, FALSE, 1, "line") }, {});
  GObject *first = host.channels[0], *second = host.channels[1];
  ASSERT_TRUE(start_plugin(host));
  ASSERT_EQ(conf_value("Audio.A0", "Source"), "line");
  std::atomic<bool> second_startup{ false };
  std::atomic<std::thread::id> startup_thread{ std::this_thread::get_id() };
  int reads = 0;
  fake_object_on_read(second, [&](const char *property) {
    if (second_startup && std::this_thread::get_id() == startup_thread.load() &&
        g_str_equal(property, "source") && ++reads == 1)
      std::thread([&] {
        g_object_set(first, "source", "usb", nullptr);
        g_object_set(second, "source", "hdmi", nullptr);
      }).join();
  });

  second_startup = true;
  start_plugin(host);
  fake_object_on_read(second, {});

  ASSERT_GE(reads, 1) << "the changes were never made";
  EXPECT_EQ(conf_value("Audio.A0", "Source"), "hdmi");
}

// One object twice in the channels array. While start-up reads the second
// slot, another thread changes the object; as start-up subscribes the first
// slot, the change is undone. Both changes came before any handler: the
// reconcile wrote the second slot's read, and the catch-up must bring the
// file back to what the object holds, though the second slot finds the
// handler the first slot connected.
TEST_F(WriterTest, ObjectTwiceInOneArrayEndsAsTheObject)
{
  GObject *channel = fake_channel_new(1, TRUE, 2, "mic");
  FakeHost host({ channel, G_OBJECT(g_object_ref(channel)) }, {});
  std::atomic<std::thread::id> startup_thread;
  int source_reads = 0;
  fake_object_on_read(channel, [&](const char *property) {
    if (std::this_thread::get_id() == startup_thread.load() && g_str_equal(property, "source") &&
        ++source_reads == 2)
      set_source_elsewhere(channel, "usb");
  });
  log_capture_on_message([&](const std::string &message) {
    if (message == "connect to notifications from channel 1")
      set_source_elsewhere(channel, "mic");
  });

  EXPECT_TRUE(returns_within(
      [&] {
        startup_thread = std::this_thread::get_id();
        start_plugin(host);
      },
      std::chrono::seconds(10)));
  log_capture_on_message({});
  fake_object_on_read(channel, {});

  ASSERT_GE(source_reads, 2) << "the change was never made";
  EXPECT_EQ(conf_value("Audio.A0", "Source"), "mic");
}

// A start-up reads a channel; another thread changes it, before any handler
// is connected; then another start-up subscribes it, before the first does:
// the change reached no handler, and the first start-up's catch-up must
// write it. The other start-up is nested in the first's getter, or runs
// whole in another thread (whose reconcile, read after the change, is
// written before the first's, read before it: both have the same mark), or
// is of a host with no devices array, which subscribes and reads nothing.
enum class Other {
  nested_in_a_getter,
  in_another_thread,
  channels_only_elsewhere
};

struct OtherCase {
  const char *name;
  Other other;
};

void PrintTo(const OtherCase &c, std::ostream *os) { *os << c.name; }

class SubscribedAfterReadTest : public WriterTest, public ::testing::WithParamInterface<OtherCase> {};

TEST_P(SubscribedAfterReadTest, ChangeBeforeTheOtherSubscriptionEndsInTheFile)
{
  const Other other_startup = GetParam().other;
  FakeHost host({ fake_channel_new(1, TRUE, 2, "mic"), fake_channel_new(2, FALSE, 1, "line") }, {});
  GObject *first = host.channels[0], *second = host.channels[1];
  const GType channels_only = fake_class("ChannelsOnlyHost", { { "channels", G_TYPE_PTR_ARRAY } });
  FakeHost elsewhere({ G_OBJECT(g_object_ref(first)), G_OBJECT(g_object_ref(second)) }, {}, channels_only);
  std::atomic<std::thread::id> startup_thread;
  std::atomic<bool> done{ false };
  // The first channel is read whole once start-up reads the second's "id".
  fake_object_on_read(second, [&](const char *property) {
    if (std::this_thread::get_id() != startup_thread.load() || !g_str_equal(property, "id") ||
        done.exchange(true))
      return;
    set_source_elsewhere(first, "usb");
    if (other_startup == Other::nested_in_a_getter)
      start_plugin(host);
    else
      start_in_a_thread(other_startup == Other::in_another_thread ? host.object : elsewhere.object,
                        conf_path);
  });

  EXPECT_TRUE(returns_within(
      [&] {
        startup_thread = std::this_thread::get_id();
        start_plugin(host);
      },
      std::chrono::seconds(10)));
  fake_object_on_read(second, {});

  ASSERT_TRUE(done.load()) << "the change was never made";
  EXPECT_EQ(conf_value("Audio.A0", "Source"), "usb");
}

INSTANTIATE_TEST_SUITE_P(
    Others, SubscribedAfterReadTest,
    ::testing::Values(OtherCase{ "nested_in_a_getter", Other::nested_in_a_getter },
                      OtherCase{ "in_another_thread", Other::in_another_thread },
                      OtherCase{ "channels_only_elsewhere", Other::channels_only_elsewhere }),
    [](const auto &info) { return std::string(info.param.name); });

// The file is removed, and the host starts the plug-in again to make it
// anew. As the second start-up reads the objects, another thread changes
// one: its handler finds no file (a change never creates it) and writes
// nothing. The reconcile creates the file from the older read; the
// catch-up must write the change.
TEST_F(WriterTest, ChangeThatFoundNoFileDuringASecondStartupEndsInTheFile)
{
  FakeHost host({ fake_channel_new(1, TRUE, 2, "mic"), fake_channel_new(2, FALSE, 1, "line") }, {});
  GObject *first = host.channels[0], *second = host.channels[1];
  ASSERT_TRUE(start_plugin(host));
  ASSERT_EQ(unlink(conf_path), 0);
  std::atomic<std::thread::id> startup_thread;
  std::atomic<bool> done{ false };
  fake_object_on_read(second, [&](const char *property) {
    if (std::this_thread::get_id() == startup_thread.load() && g_str_equal(property, "id") &&
        !done.exchange(true))
      set_source_elsewhere(first, "usb");
  });

  EXPECT_TRUE(returns_within(
      [&] {
        startup_thread = std::this_thread::get_id();
        start_plugin(host);
      },
      std::chrono::seconds(10)));
  fake_object_on_read(second, {});

  ASSERT_TRUE(done.load()) << "the change was never made";
  EXPECT_EQ(conf_value("Audio.A0", "Source"), "usb");
}

// A first start-up, in another thread, has subscribed a channel and waits
// in its catch-up; a change of the channel is written meanwhile. The file
// is then removed and a second start-up makes it anew; as it reads, the
// channel changes again, and that change's write finds no file. The second
// start-up's catch-up must write it: the write made before the second
// start-up began is older than anything it read.
TEST_F(WriterTest, CatchUpIsNotStoppedByAWriteMadeBeforeItsStartup)
{
  FakeHost host({ fake_channel_new(1, TRUE, 2, "mic"), fake_channel_new(2, FALSE, 1, "line") },
                { fake_device_new(0, "aac", 2, 48000, 128000) });
  GObject *first = host.channels[0], *second = host.channels[1], *device = host.devices[0];
  write_conf("");
  Gate gate;
  std::atomic<std::thread::id> waiting_thread, second_thread;
  int index_reads = 0;
  fake_object_on_read(device, [&](const char *property) {
    if (std::this_thread::get_id() == waiting_thread.load() && g_str_equal(property, "index") &&
        ++index_reads == 2)
      gate.pass();
  });
  std::thread waiting([&] {
    waiting_thread = std::this_thread::get_id();
    start_here(host.object, conf_path);
  });
  gate.wait_reached();
  set_source_elsewhere(first, "usb");
  ASSERT_EQ(conf_value("Audio.A0", "Source"), "usb");
  ASSERT_EQ(unlink(conf_path), 0);
  std::atomic<bool> done{ false };
  fake_object_on_read(second, [&](const char *property) {
    if (std::this_thread::get_id() == second_thread.load() && g_str_equal(property, "id") &&
        !done.exchange(true))
      set_source_elsewhere(first, "hdmi");
  });

  EXPECT_TRUE(returns_within(
      [&] {
        second_thread = std::this_thread::get_id();
        start_plugin(host);
      },
      std::chrono::seconds(10), [&] { gate.let_through(); }));
  gate.let_through();
  waiting.join();
  for (GObject *object : { second, device })
    fake_object_on_read(object, {});

  ASSERT_TRUE(done.load()) << "the second change was never made";
  EXPECT_EQ(conf_value("Audio.A0", "Source"), "hdmi");
}

// Two start-ups of two files, the later one's (where changes then go) made
// while the earlier runs. The earlier one's catch-up writes its own file
// with a mark above the later one's, as a run came between: the later
// start-up's reconcile must not take that write, of the other file, for
// one of its own file.
TEST_F(WriterTest, OtherFilesCatchUpDoesNotStopThisFilesReconcile)
{
  FakeHost host({ fake_channel_new(1, TRUE, 2, "mic"), fake_channel_new(2, FALSE, 1, "line") }, {});
  GObject *first = host.channels[0], *second = host.channels[1];
  const char *second_path = g_intern_string((dir + "/second.conf").c_str());
  Gate gate;
  std::atomic<std::thread::id> earlier_thread, later_thread;
  std::atomic<bool> started{ false };
  std::thread later;
  fake_object_on_read(first, [&](const char *property) {
    const auto here = std::this_thread::get_id();
    if (here == earlier_thread.load() && g_str_equal(property, "id") && !started.exchange(true)) {
      // The later start-up begins, then stops at its first read.
      later = std::thread([&] {
        later_thread = std::this_thread::get_id();
        start_here(host.object, second_path);
      });
      gate.wait_reached();
    } else if (here == later_thread.load() && g_str_equal(property, "id")) {
      later_thread = std::thread::id();
      gate.pass();
    }
  });
  log_capture_on_message([&](const std::string &message) {
    if (message != "connect to notifications from channel 2")
      return;
    // Not subscribed yet: for the earlier start-up's catch-up.
    set_source_elsewhere(second, "hdmi");
    // Subscribed: a run, numbered above the later start-up's mark.
    set_source_elsewhere(first, "usb");
  });

  EXPECT_TRUE(returns_within(
      [&] {
        earlier_thread = std::this_thread::get_id();
        start_plugin(host);
      },
      std::chrono::seconds(10), [&] { gate.let_through(); }));
  log_capture_on_message({});
  gate.let_through();
  if (later.joinable())
    later.join();
  fake_object_on_read(first, {});

  ASSERT_TRUE(started.load()) << "the later start-up never began";
  EXPECT_EQ(conf_value("Audio.A1", "Source"), "hdmi");
  g_autoptr(GKeyFile) later_file = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(later_file, second_path, G_KEY_FILE_NONE, nullptr))
      << read_file(second_path);
  g_autofree char *source = g_key_file_get_value(later_file, "Audio.A1", "Source", nullptr);
  EXPECT_STREQ(source, "hdmi") << read_file(second_path);
}

// A getter that sets its own property during a start-up's catch-up has the
// notification held back, and the catch-up writes the value it then reads:
// the file holds the held-back value before that is applied, but it is
// recorded as that notification's all the same. Another start-up, begun
// after a run and so with a higher mark, read the older value before the
// getter set it; its reconcile, applied after, must not write it back.
TEST_F(WriterTest, ValueTheFileHeldAlreadyStillCountsAsWrittenForALaterStartup)
{
  FakeHost host({ fake_channel_new(1, TRUE, 2, "mic"), fake_channel_new(2, FALSE, 1, "line") },
                { fake_device_new(0, "aac", 2, 48000, 128000) });
  GObject *first = host.channels[0], *second = host.channels[1], *device = host.devices[0];
  std::atomic<std::thread::id> startup_thread;
  Gate gate;
  std::thread other;
  std::atomic<std::thread::id> other_thread;
  std::string when_the_other_subscribes;
  int enabled_reads = 0, source_reads = 0;
  fake_object_on_read(first, [&](const char *property) {
    if (std::this_thread::get_id() != startup_thread.load() || !g_str_equal(property, "enabled") ||
        ++enabled_reads != 2)
      return;
    // The catch-up has begun: a run, then the other start-up, up to its
    // read of the device.
    std::thread([&] { g_object_set(first, "nbr-of-channels", 4, nullptr); }).join();
    other = std::thread([&] {
      other_thread = std::this_thread::get_id();
      start_in_a_thread(host.object, conf_path);
    });
    gate.wait_reached();
  });
  fake_object_on_read(second, [&](const char *property) {
    if (std::this_thread::get_id() == startup_thread.load() && g_str_equal(property, "source") &&
        ++source_reads == 2)
      g_object_set(second, "source", "usb", nullptr);
  });
  fake_object_on_read(device, [&](const char *property) {
    if (g_str_equal(property, "index") && other_thread.load() != std::thread::id() &&
        std::this_thread::get_id() != startup_thread.load() && std::this_thread::get_id() != other_thread.load())
      gate.pass();
  });
  log_capture_on_message([&](const std::string &message) {
    if (message == "connect to notifications from channel 2" && std::this_thread::get_id() != startup_thread.load())
      when_the_other_subscribes = conf_value("Audio.A1", "Source");
  });

  EXPECT_TRUE(returns_within(
      [&] {
        startup_thread = std::this_thread::get_id();
        start_plugin(host);
      },
      std::chrono::seconds(10), [&] { gate.let_through(); }));
  gate.let_through();
  if (other.joinable())
    other.join();
  log_capture_on_message({});
  for (GObject *object : { first, second, device })
    fake_object_on_read(object, {});

  ASSERT_GE(source_reads, 2) << "the getter never set its property";
  EXPECT_EQ(when_the_other_subscribes, "usb");
  EXPECT_EQ(conf_value("Audio.A1", "Source"), "usb");
}

// A change missed by the handler (made before its object was subscribed)
// is read for the catch-up; then, while another object is read, another
// thread changes the first object again, and the handler writes that: the
// catch-up's older value, read before that run began, must not land over
// it.
TEST_F(WriterTest, CatchUpDoesNotWriteAValueReadBeforeALaterRun)
{
  FakeHost host({ fake_channel_new(1, TRUE, 2, "mic"), fake_channel_new(2, FALSE, 1, "line") }, {});
  GObject *first = host.channels[0], *second = host.channels[1];
  std::atomic<std::thread::id> startup_thread;
  int reads = 0;
  fake_object_on_read(second, [&](const char *property) {
    if (std::this_thread::get_id() != startup_thread.load() || !g_str_equal(property, "source"))
      return;
    if (++reads == 1)
      g_object_set(first, "source", "usb", nullptr);
    else if (reads == 2)
      std::thread([&] { g_object_set(first, "source", "hdmi", nullptr); }).join();
  });

  EXPECT_TRUE(returns_within(
      [&] {
        startup_thread = std::this_thread::get_id();
        start_plugin(host);
      },
      std::chrono::seconds(10)));
  fake_object_on_read(second, {});

  EXPECT_EQ(reads, 2);
  EXPECT_EQ(conf_value("Audio.A0", "Source"), "hdmi");
}

// A second start-up that finds a group beyond the host's objects rebuilds
// the file from nothing, but for the keys that a run which began after its
// mark wrote: those are kept as the file holds them, since its older reads
// must not undo them.
TEST_F(WriterTest, RebuildKeepsWhatALaterRunWrote)
{
  ASSERT_TRUE(stub.start({ "--conf", conf_path }));
  FakeHost host({ fake_channel_new(1, TRUE, 2, "mic"), fake_channel_new(2, FALSE, 1, "line") }, {});
  GObject *first = host.channels[0], *second = host.channels[1];
  ASSERT_TRUE(start_plugin(host));
  ASSERT_TRUE(stub.wait_calls(1));
  write_conf(read_conf() + "\n[Audio.A2]\nEnabled=true\n");
  std::atomic<bool> second_startup{ false };
  int reads = 0;
  fake_object_on_read(second, [&](const char *property) {
    if (second_startup && g_str_equal(property, "source") && ++reads == 1)
      std::thread([&] { g_object_set(first, "source", "usb", nullptr); }).join();
  });

  second_startup = true;
  start_plugin(host);
  fake_object_on_read(second, {});

  EXPECT_EQ(conf_groups(), "Audio Audio.A0 Audio.A1");
  EXPECT_EQ(conf_value("Audio.A0", "Source"), "usb");
  EXPECT_EQ(conf_value("Audio.A0", "NbrOfChannels"), "2");
  EXPECT_EQ(conf_value("Audio.A1", "Source"), "line");
  // Every file the daemon was asked to reread since, the rebuilt one among
  // them, held the change.
  stub.stop();
  ASSERT_GE(stub.files_seen().size(), 2u);
  for (size_t i = 1; i < stub.files_seen().size(); i++) {
    g_autoptr(GKeyFile) seen = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_data(seen, stub.files_seen()[i].c_str(), -1, G_KEY_FILE_NONE, nullptr));
    g_autofree char *source = g_key_file_get_value(seen, "Audio.A0", "Source", nullptr);
    EXPECT_STREQ(source, "usb") << "in the file read at prompt " << i + 1;
  }
}

// A second plugin_init made from inside the first start-up, from a getter
// of its reconcile or of its catch-up: both return, and the file mirrors
// both hosts' objects (each start-up's notifications held back apart, the
// outer's restored when the inner ends).
enum class NestedFrom {
  reconcile_getter,
  catch_up_getter
};

struct NestedCase {
  const char *name;
  NestedFrom from;
};
void PrintTo(const NestedCase &c, std::ostream *os) { *os << c.name; }

class NestedStartupTest : public WriterTest, public ::testing::WithParamInterface<NestedCase> {};

TEST_P(NestedStartupTest, BothStartupsReturnAndMirror)
{
  const NestedFrom from = GetParam().from;
  FakeHost outer({ fake_channel_new(1, TRUE, 2, "mic") }, {});
  FakeHost inner({ fake_channel_new(1, TRUE, 2, "mic") }, {});
  std::atomic<bool> nested{ false };
  int source_reads = 0;
  auto nest = [&] {
    if (!nested.exchange(true))
      start_plugin(inner);
  };
  fake_object_on_read(outer.channels[0], [&](const char *property) {
    if (!g_str_equal(property, "source"))
      return;
    // The first read of "source" is the reconcile's, the second the
    // catch-up's.
    ++source_reads;
    if ((from == NestedFrom::reconcile_getter && source_reads == 1) ||
        (from == NestedFrom::catch_up_getter && source_reads == 2))
      nest();
  });

  EXPECT_TRUE(returns_within([&] { start_plugin(outer); }, std::chrono::seconds(10)));
  fake_object_on_read(outer.channels[0], {});
  EXPECT_TRUE(nested.load());
  EXPECT_EQ(conf_value("Audio.A0", "Source"), "mic");
}

INSTANTIATE_TEST_SUITE_P(
    From, NestedStartupTest,
    // (From the log writer, GLib itself aborts: a g_log() inside a log
    // handler is always fatal, so that case is the docs' to forbid.)
    ::testing::Values(NestedCase{ "a_getter_of_the_reconcile", NestedFrom::reconcile_getter },
                      NestedCase{ "a_getter_of_the_catch_up", NestedFrom::catch_up_getter }),
    [](const auto &info) { return std::string(info.param.name); });

// A second plugin_init from inside a change's getter (its run holds the
// lock). Once it returns, the same getter sets another property: re-entry,
// written after the run, not lost and no deadlock.
TEST_F(WriterTest, StartupFromAChangesGetterThenAReentrantSetDoesNotDeadlock)
{
  FakeHost host({ fake_channel_new(1, TRUE, 2, "mic"), fake_channel_new(2, FALSE, 1, "line") }, {});
  GObject *first = host.channels[0], *second = host.channels[1];
  ASSERT_TRUE(start_plugin(host));
  std::atomic<std::thread::id> changing_thread;
  std::atomic<bool> nested{ false };
  fake_object_on_read(first, [&](const char *property) {
    if (std::this_thread::get_id() != changing_thread.load() || !g_str_equal(property, "source") ||
        nested.exchange(true))
      return;
    start_plugin(host);
    g_object_set(second, "enabled", TRUE, nullptr);
  });

  EXPECT_TRUE(returns_within(
      [&] {
        changing_thread = std::this_thread::get_id();
        g_object_set(first, "source", "usb", nullptr);
      },
      std::chrono::seconds(10)));
  fake_object_on_read(first, {});
  EXPECT_EQ(conf_value("Audio.A0", "Source"), "usb");
  EXPECT_EQ(conf_value("Audio.A1", "Enabled"), "true");
}

// The same, with the host's log writer setting a property as the change's
// run logs its prompt (the daemon is there), after a second plugin_init
// made from the change's getter.
TEST_F(WriterTest, StartupFromAChangesGetterThenALogWriterSetDoesNotDeadlock)
{
  FakeHost host({ fake_channel_new(1, TRUE, 2, "mic"), fake_channel_new(2, FALSE, 1, "line") }, {});
  GObject *first = host.channels[0], *second = host.channels[1];
  start_with_daemon(host);
  std::atomic<std::thread::id> changing_thread;
  std::atomic<bool> nested{ false }, set{ false };
  fake_object_on_read(first, [&](const char *property) {
    if (std::this_thread::get_id() == changing_thread.load() && g_str_equal(property, "source") &&
        !nested.exchange(true))
      start_plugin(host);
  });
  log_capture_on_message([&](const std::string &message) {
    if (std::this_thread::get_id() == changing_thread.load() && message == PROMPT && !set.exchange(true))
      g_object_set(second, "enabled", TRUE, nullptr);
  });

  EXPECT_TRUE(returns_within(
      [&] {
        changing_thread = std::this_thread::get_id();
        g_object_set(first, "source", "usb", nullptr);
      },
      std::chrono::seconds(10)));
  log_capture_on_message({});
  fake_object_on_read(first, {});
  EXPECT_EQ(conf_value("Audio.A1", "Enabled"), "true");
}

// Two start-ups of two files in one process, both made while a change
// holds the lock: each start-up's reconcile must reconcile its own file.
TEST_F(WriterTest, QueuedReconcileGoesToItsOwnFile)
{
  FakeHost first_host({ fake_channel_new(1, TRUE, 2, "mic") }, {});
  ASSERT_TRUE(start_plugin(first_host));
  const char *second_path = g_intern_string((dir + "/second.conf").c_str());
  const char *third_path = g_intern_string((dir + "/third.conf").c_str());
  FakeHost second_host({ fake_channel_new(1, FALSE, 5, "second") }, {});
  FakeHost third_host({ fake_channel_new(1, TRUE, 7, "third") }, {});

  Gate gate;
  std::atomic<std::thread::id> changing_thread;
  fake_object_on_read(first_host.channels[0], [&](const char *property) {
    if (std::this_thread::get_id() == changing_thread.load() && g_str_equal(property, "source"))
      gate.pass();
  });
  std::thread changer([&] {
    changing_thread = std::this_thread::get_id();
    g_object_set(first_host.channels[0], "source", "usb", nullptr);
  });
  gate.wait_reached();
  plugin_init(second_host.object, second_path, nullptr);
  plugin_init(third_host.object, third_path, nullptr);
  gate.let_through();
  changer.join();
  fake_object_on_read(first_host.channels[0], {});

  EXPECT_THAT(read_file(second_path), HasSubstr("Source=second")) << read_file(third_path);
  EXPECT_THAT(read_file(third_path), HasSubstr("Source=third"));
  EXPECT_THAT(read_file(third_path), Not(HasSubstr("Source=second")));
}

// A start-up's write is recorded only once made. Two start-ups of one host
// overlap while a change holds the lock: the one that began later (a
// number taken between them) is applied first and its replacement fails
// (its host also has a channel whose string passes the bound); the earlier
// one must not skip the key as if a later write had been made: a hand
// edit is mended.
TEST_F(WriterTest, StartupWriteThatFailedDoesNotStopAnotherStartupsRepair)
{
  FakeHost host({ fake_channel_new(1, TRUE, 2, "mic") }, {});
  GObject *channel = host.channels[0];
  ASSERT_TRUE(start_plugin(host));
  g_autoptr(GKeyFile) edited = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(edited, conf_path, G_KEY_FILE_NONE, nullptr));
  g_key_file_set_integer(edited, "Audio.A0", "NbrOfChannels", 99);
  ASSERT_TRUE(g_key_file_save_to_file(edited, conf_path, nullptr));
  const std::string huge((gsize{ 64 } << 20) + 1, 'h');
  // The same channel, and one whose file would pass the bound.
  GPtrArray *both = g_ptr_array_new_with_free_func(g_object_unref);
  g_ptr_array_add(both, g_object_ref(channel));
  g_ptr_array_add(both, fake_channel_new(2, TRUE, 1, huge.c_str()));
  GArray *no_devices = g_array_new(FALSE, TRUE, sizeof(gpointer));
  GObject *big_host = G_OBJECT(g_object_new(fake_host_type(), "channels", both, "devices", no_devices, nullptr));
  g_ptr_array_unref(both);
  g_array_unref(no_devices);

  // The holder: a change whose getter stops twice; in between it notifies,
  // which its thread defers under a number of its own (taken at once).
  Gate held_first, held_second, earlier;
  std::atomic<std::thread::id> holding_thread, earlier_thread;
  fake_object_on_read(channel, [&](const char *property) {
    const auto here = std::this_thread::get_id();
    if (here == holding_thread.load() && g_str_equal(property, "source")) {
      holding_thread = std::thread::id();
      held_first.pass();
      g_object_notify(channel, "enabled");
      held_second.pass();
    } else if (here == earlier_thread.load() && g_str_equal(property, "id")) {
      earlier_thread = std::thread::id();
      earlier.pass();
    }
  });
  std::thread holding([&] {
    holding_thread = std::this_thread::get_id();
    g_object_set(channel, "source", "usb", nullptr);
  });
  held_first.wait_reached();
  // The earlier start-up takes its mark and stops at its first read.
  std::thread earlier_startup([&] {
    earlier_thread = std::this_thread::get_id();
    start_plugin(host);
  });
  earlier.wait_reached();
  // A number is taken after the earlier start-up's mark.
  held_first.let_through();
  held_second.wait_reached();
  // The later start-up, whose write will fail, hands over first.
  plugin_init(big_host, conf_path, nullptr);
  earlier.let_through();
  earlier_startup.join();
  held_second.let_through();
  holding.join();
  fake_object_on_read(channel, {});

  EXPECT_EQ(conf_value("Audio.A0", "NbrOfChannels"), "2")
      << "no write of the key was made after the earlier start-up's mark, yet its repair was skipped";
  g_object_unref(big_host);
}

// Start-ups raced by changes at natural timing, with no gate: a first
// start-up whose getters notify as it reads them again, while another
// thread keeps setting a property of an object it has subscribed, and a
// second start-up while two threads keep changing objects, after a key was
// edited by hand. Once everything has returned,
// the file holds every object's values and the hand edit is mended. (Run
// it many times to sample the interleavings: ctest --repeat until-fail:N.)
enum class Race {
  first_startup_and_a_setter,
  second_startup_and_changes
};

struct RaceCase {
  const char *name;
  Race race;
};

void PrintTo(const RaceCase &c, std::ostream *os) { *os << c.name; }

class NaturalRaceTest : public WriterTest, public ::testing::WithParamInterface<RaceCase> {};

TEST_P(NaturalRaceTest, EndsWithTheFileAsTheObjects)
{
  const Race race = GetParam().race;
  FakeHost host({ fake_channel_new(1, TRUE, 2, "mic"), fake_channel_new(2, FALSE, 1, "line") },
                { fake_device_new(0, "aac", 2, 48000, 128000) });
  GObject *first = host.channels[0], *second = host.channels[1];
  std::atomic<std::thread::id> startup_thread;
  std::atomic<bool> stop{ false };
  std::vector<std::thread> changers;
  int reads[2] = { 0, 0 };
  if (race == Race::first_startup_and_a_setter) {
    // Each getter notifies as start-up reads it again after subscribing.
    for (int i : { 0, 1 }) {
      fake_object_on_read(host.channels[i], [&, i](const char *property) {
        if (std::this_thread::get_id() == startup_thread.load() && g_str_equal(property, "enabled") &&
            ++reads[i] == 2)
          g_object_notify(host.channels[i], "enabled");
      });
    }
    // From the subscription of channel 1 on: a set that begins before an
    // object has its first "notify" handler may store its value after it,
    // and not notify at all (GLib 2.74 and later skip the notification of
    // an object that had no handler when the set began).
    log_capture_on_message([&](const std::string &message) {
      if (message == "connect to notifications from channel 2" && changers.empty())
        changers.emplace_back([&] {
          for (gboolean enabled = FALSE; !stop; enabled = !enabled)
            g_object_set(first, "enabled", enabled, nullptr);
        });
    });
  } else {
    ASSERT_TRUE(start_plugin(host));
    g_autoptr(GKeyFile) edited = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(edited, conf_path, G_KEY_FILE_NONE, nullptr));
    g_key_file_set_integer(edited, "AudioSource.A0", "SampleRate", 8000);
    ASSERT_TRUE(g_key_file_save_to_file(edited, conf_path, nullptr));
    for (GObject *channel : { first, second }) {
      changers.emplace_back([&, channel] {
        for (int value = 0; !stop; value++)
          g_object_set(channel, "nbr-of-channels", value % 7, nullptr);
      });
    }
  }

  EXPECT_TRUE(returns_within(
      [&] {
        startup_thread = std::this_thread::get_id();
        start_plugin(host);
      },
      std::chrono::seconds(10)));
  log_capture_on_message({});
  stop = true;
  for (std::thread &changer : changers)
    changer.join();
  for (GObject *channel : host.channels)
    fake_object_on_read(channel, {});

  gboolean enabled = TRUE;
  int first_channels = 0, second_channels = 0;
  g_object_get(first, "enabled", &enabled, "nbr-of-channels", &first_channels, nullptr);
  g_object_get(second, "nbr-of-channels", &second_channels, nullptr);
  EXPECT_EQ(conf_value("Audio.A0", "Enabled"), enabled ? "true" : "false");
  EXPECT_EQ(conf_value("Audio.A0", "NbrOfChannels"), std::to_string(first_channels));
  EXPECT_EQ(conf_value("Audio.A1", "NbrOfChannels"), std::to_string(second_channels));
  EXPECT_EQ(conf_value("AudioSource.A0", "SampleRate"), "48000");
}

INSTANTIATE_TEST_SUITE_P(
    Races, NaturalRaceTest,
    ::testing::Values(RaceCase{ "first_startup_and_a_setter", Race::first_startup_and_a_setter },
                      RaceCase{ "second_startup_and_changes", Race::second_startup_and_changes }),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
