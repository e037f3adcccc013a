// Faults of the file system, the bus and the daemon: each gives its exact
// warning, prompts the daemon or not as it should, and leaves the old file
// as it was.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>

#include "dbusclient.h"
#include "fault_shim.h"
#include "plugin_fixture.h"

namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::Ge;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A warning of the plug-in's that embeds GLib's report of a failed call:
// GLib's wording varies with its release and the locale, but its report
// ends with the system's text for the error.
auto WarningFor(const char *prefix, int error)
{
  return AllOf(StartsWith(prefix), EndsWith(std::string(g_strerror(error)) + "\n"));
}

// Files in @dir other than @except.
std::vector<std::string> stray_files(const std::string &dir, const std::string &except)
{
  std::vector<std::string> names;
  g_autoptr(GDir) handle = g_dir_open(dir.c_str(), 0, nullptr);
  for (const char *name; handle != nullptr && (name = g_dir_read_name(handle)) != nullptr;) {
    if (except != name && !g_str_has_prefix(name, "bus") && !g_str_equal(name, "services") &&
        !g_str_equal(name, "system_bus_socket"))
      names.emplace_back(name);
  }
  return names;
}

class FaultTest : public PluginTest {
 protected:
  void SetUp() override
  {
    PluginTest::SetUp();
    ASSERT_TRUE(fault_shim_loaded()) << "run under LD_PRELOAD=libfault-shim.so, as ctest does";
  }

  void TearDown() override
  {
    fault_shim_disarm();
    PluginTest::TearDown();
  }

  FakeHost make_host()
  {
    return FakeHost({ fake_channel_new(1, TRUE, 2, "mic") },
                    { fake_device_new(0, "aac", 2, 48000, 128000) });
  }
};

const char WRITE_FAILED[] = "Failed to set contents full, with error ";

struct WriteFaultCase {
  const char *name;
  FaultCall call;
  int error;
};

void PrintTo(const WriteFaultCase &c, std::ostream *os) { *os << c.name; }

const WriteFaultCase WRITE_FAULTS[] = {
  { "write_enospc", FaultCall::write, ENOSPC },
  { "write_eio", FaultCall::write, EIO },
  { "fsync_enospc", FaultCall::fsync, ENOSPC },
  { "fsync_eio", FaultCall::fsync, EIO },
  { "rename_enospc", FaultCall::rename, ENOSPC },
  { "rename_eio", FaultCall::rename, EIO },
};

// Each fault meets the unnamed temporary file, and the named one where
// O_TMPFILE is refused.
class WriteFaultTest : public FaultTest,
                       public ::testing::WithParamInterface<std::tuple<WriteFaultCase, bool>> {
 protected:
  void SetUp() override
  {
    FaultTest::SetUp();
    if (std::get<1>(GetParam()))
      fault_shim_refuse(FaultRefusal::unnamed_open, EOPNOTSUPP);
  }
};

TEST_P(WriteFaultTest, ChangeIsWarnedNotPromptedAndTheOldFileKept)
{
  const WriteFaultCase &c = std::get<0>(GetParam());
  FakeHost host = make_host();
  start_with_daemon(host);
  const std::string before = read_conf();

  fault_shim_arm(c.call, c.error, conf_path);
  g_object_set(host.channels[0], "source", "usb", nullptr);
  fault_shim_disarm();

  EXPECT_THAT(log_messages(G_LOG_LEVEL_WARNING), ElementsAre(WarningFor(WRITE_FAILED, c.error)));
  EXPECT_EQ(read_conf(), before);
  EXPECT_EQ(stray_files(dir, "audiod.conf"), std::vector<std::string>{});
  // The next change goes through as if nothing had happened.
  g_object_set(host.channels[0], "source", "hdmi", nullptr);
  EXPECT_EQ(conf_value("Audio.A0", "Source"), "hdmi");
  EXPECT_EQ(prompts_since_start(), 1u);
}

TEST_P(WriteFaultTest, StartupIsWarnedStillPromptsAndKeepsTheOldFile)
{
  const WriteFaultCase &c = std::get<0>(GetParam());
  write_conf("[Audio]\nNbrOfConfigs=1\n[Audio.A0]\nEnabled=false\n");
  const std::string before = read_conf();
  ASSERT_TRUE(stub.start());
  FakeHost host = make_host();

  fault_shim_arm(c.call, c.error, conf_path);
  start_plugin(host);
  fault_shim_disarm();

  EXPECT_THAT(log_messages(G_LOG_LEVEL_WARNING), ElementsAre(WarningFor(WRITE_FAILED, c.error)));
  EXPECT_EQ(read_conf(), before);
  EXPECT_EQ(stray_files(dir, "audiod.conf"), std::vector<std::string>{});
  stub.stop();
  EXPECT_EQ(stub.calls(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Calls, WriteFaultTest,
                         ::testing::Combine(::testing::ValuesIn(WRITE_FAULTS), ::testing::Bool()),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_named" : "_unnamed");
                         });

// A file that changes size after its size was taken, as the change reads
// it: an editor that rewrites it in place empties it for a moment, which
// must not rebuild the file from its one key; one that grows past the
// bound as it is read fails the load. Either way, whatever the file's size
// before, the change writes nothing.
struct ResizedCase {
  const char *name;
  FaultCall fault;
  const char *reason;
  off_t size_after;
};

void PrintTo(const ResizedCase &c, std::ostream *os) { *os << c.name; }

const ResizedCase RESIZINGS[] = {
  { "emptied", FaultCall::read_after_emptying, "The file is empty", 0 },
  { "grown_past_64_MiB", FaultCall::read_after_growing, "The file is larger than 64 MiB", off_t(66) << 20 },
};

class ResizedWhileReadTest
    : public FaultTest,
      public ::testing::WithParamInterface<std::tuple<ResizedCase, int>> {};

TEST_P(ResizedWhileReadTest, ChangeIsWarnedAndWritesNothing)
{
  const ResizedCase &c = std::get<0>(GetParam());
  FakeHost host = channels_host(std::get<1>(GetParam()));
  start_with_daemon(host);

  fault_shim_arm(c.fault, 0, conf_path, true);
  g_object_set(host.channels[0], "enabled", FALSE, nullptr);
  fault_shim_disarm();

  EXPECT_THAT(log_messages(G_LOG_LEVEL_WARNING),
              ElementsAre(std::string("Failed to read conf file; error ") + c.reason + "\n"));
  struct stat st {};
  ASSERT_EQ(stat(conf_path, &st), 0);
  EXPECT_EQ(st.st_size, c.size_after);
  EXPECT_EQ(prompts_since_start(), 0u);
}

// Files read in one piece and larger ones.
INSTANTIATE_TEST_SUITE_P(Sizes, ResizedWhileReadTest,
                         ::testing::Combine(::testing::ValuesIn(RESIZINGS),
                                            ::testing::Values(2, LARGE_FILE_CHANNELS)),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::to_string(std::get<1>(info.param)) + "_channels";
                         });

// A link that takes the file's place after it was looked at, before its
// open, is not followed: the change goes to the file looked at, written
// where it was found, and the file the link leads to stays as it was.
TEST_F(FaultTest, LinkPutInTheFilesPlaceBeforeItsOpenIsNotFollowed)
{
  if (!g_file_test("/proc/thread-self/fd", G_FILE_TEST_IS_DIR))
    GTEST_SKIP() << "needs /proc mounted";
  FakeHost host = channels_host(2);
  start_with_daemon(host);
  const std::string before = read_conf();
  const std::string other = dir + "/other.conf";
  write_file(other, "[Other]\nKey=1\n");
  ASSERT_EQ(symlink(other.c_str(), (std::string(conf_path) + ".next").c_str()), 0);

  fault_shim_arm(FaultCall::open_after_replacing, 0, conf_path, true);
  g_object_set(host.channels[0], "enabled", FALSE, nullptr);
  fault_shim_disarm();

  EXPECT_THAT(log_messages(G_LOG_LEVEL_WARNING), IsEmpty());
  struct stat st {};
  ASSERT_EQ(lstat(conf_path, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  std::string expected = before;
  const size_t enabled = expected.find("Enabled=true");
  ASSERT_NE(enabled, std::string::npos);
  expected.replace(enabled, strlen("Enabled=true"), "Enabled=false");
  EXPECT_EQ(read_conf(), expected);
  EXPECT_EQ(read_file(other), "[Other]\nKey=1\n");
}

// A thread with a descriptor table of its own (unshare(CLONE_FILES)) reads
// the file it opened and links the temporary file it wrote (through /proc,
// as a process without CAP_DAC_READ_SEARCH on a kernel before 6.10 must),
// not whatever another table holds under the same number.
TEST_F(FaultTest, AThreadWithItsOwnDescriptorsReadsAndLinksItsOwnFile)
{
  FakeHost host = channels_host(LARGE_FILE_CHANNELS);
  start_plugin(host);
  log_capture_clear();
  fault_shim_refuse(FaultRefusal::link_by_descriptor, ENOENT);
  ASSERT_GT(read_conf().size(), 4096u);
  const std::string secret = dir + "/secret.conf";
  write_file(secret, "[Secret]\nKey=not for the daemon\n");

  std::mutex lock;
  std::condition_variable changed;
  int step = 0;  // 1: the thread has its own table; 2: the secret is open
  std::thread changer([&] {
    ASSERT_EQ(unshare(CLONE_FILES), 0);
    std::unique_lock<std::mutex> guard(lock);
    step = 1;
    changed.notify_all();
    changed.wait(guard, [&] { return step == 2; });
    g_object_set(host.channels[0], "source", "usb", nullptr);
  });
  {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return step == 1; });
  }
  // The lowest free numbers, as the thread's own next ones are: whichever
  // of them the plug-in's descriptor of the file gets, this table has the
  // secret under it.
  std::vector<int> fds;
  for (int i = 0; i < 16; i++) {
    fds.push_back(open(secret.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fds.back(), 0);
  }
  {
    std::lock_guard<std::mutex> guard(lock);
    step = 2;
  }
  changed.notify_all();
  changer.join();
  for (int fd : fds)
    close(fd);

  EXPECT_THAT(log_messages(G_LOG_LEVEL_WARNING), IsEmpty());
  EXPECT_EQ(conf_value("Audio.A0", "Source"), "usb");
  EXPECT_EQ(conf_value("Secret", "Key"), "<missing>");
}

// A change made while start-up runs, which start-up must write while a
// handler holds the lock: start-up leaves it to that handler, which writes
// it before it unlocks, with nobody iterating start-up's main context, in
// the handler's own thread; start-up keeps no reference to the host's
// objects meanwhile.
TEST_F(FaultTest, MissedChangeIsLeftToTheHandlerThatHoldsTheLock)
{
  ASSERT_TRUE(stub.start({ "--conf", conf_path }));
  auto host = std::make_unique<FakeHost>(
      std::vector<GObject *>{ fake_channel_new(1, TRUE, 2, "mic"), fake_channel_new(2, FALSE, 1, "line") },
      std::vector<GObject *>{});
  GObject *first = host->channels[0], *second = host->channels[1];
  std::mutex lock;
  std::condition_variable changed;
  bool holding = false, released = false;
  std::atomic<std::thread::id> handler_thread;
  // The handler of the first channel's change holds the lock until told.
  fake_object_on_read(first, [&](const char *) {
    if (std::this_thread::get_id() != handler_thread.load())
      return;
    std::unique_lock<std::mutex> guard(lock);
    holding = true;
    changed.notify_all();
    changed.wait(guard, [&] { return released; });
  });
  // Start-up's first read of the second channel changes it (not yet
  // subscribed); its second, after subscribing, has the handler take the
  // lock.
  int reads = 0;
  std::thread changer;
  fake_object_on_read(second, [&](const char *property) {
    if (!g_str_equal(property, "source") || std::this_thread::get_id() == handler_thread.load())
      return;
    if (++reads == 1) {
      g_object_set(second, "enabled", TRUE, nullptr);
    } else if (reads == 2) {
      changer = std::thread([&] {
        handler_thread = std::this_thread::get_id();
        g_object_set(first, "nbr-of-channels", 9, nullptr);
      });
      std::unique_lock<std::mutex> guard(lock);
      changed.wait(guard, [&] { return holding; });
    }
  });
  bool finalized = false;
  g_object_weak_ref(
      second, [](gpointer done, GObject *) { *static_cast<bool *>(done) = true; },
      &finalized);

  EXPECT_TRUE(returns_within([&] { start_plugin(*host); }, std::chrono::seconds(10)));
  const std::string at_return = read_conf();
  host.reset();
  EXPECT_TRUE(finalized);
  {
    std::lock_guard<std::mutex> guard(lock);
    released = true;
  }
  changed.notify_all();
  changer.join();

  // Written before the handler's thread returned, with start-up's context
  // never iterated.
  EXPECT_EQ(at_return.find("[Audio.A1]\nEnabled=true"), std::string::npos);
  EXPECT_EQ(conf_value("Audio.A1", "Enabled"), "true");
  EXPECT_EQ(conf_value("Audio.A0", "NbrOfChannels"), "9");
  // Start-up's write and the catch-up's each prompt the daemon, and the
  // handler's own write is prompted too: by the handler when the watch had
  // seen the daemon by then, else by the watch once it does.
  ASSERT_TRUE(wait_presence(true));
  EXPECT_TRUE(stub.wait_calls(3));
  stub.stop();
  EXPECT_EQ(stub.calls(), 3u);
  ASSERT_FALSE(stub.files_seen().empty());
  EXPECT_EQ(stub.files_seen().back(), read_conf());
}

// How the configuration file's place can be broken in a way that holds
// also for root.
enum class Layout {
  directory_missing,
  parent_is_a_file,
  path_is_a_directory
};

struct LayoutCase {
  const char *name;
  Layout layout;
  int load_errno;       // the error the load fails with; 0: the plug-in's own check
  bool startup_writes;  // start-up tries to create the file, fails and prompts
};

void PrintTo(const LayoutCase &c, std::ostream *os) { *os << c.name; }

const LayoutCase LAYOUTS[] = {
  { "directory_missing", Layout::directory_missing, ENOENT, true },
  { "parent_is_a_file", Layout::parent_is_a_file, ENOTDIR, false },
  { "path_is_a_directory", Layout::path_is_a_directory, 0, false },
};

class LayoutTest : public FaultTest, public ::testing::WithParamInterface<LayoutCase> {
 protected:
  // The file lives in a directory of its own, which the layout breaks.
  void SetUp() override
  {
    FaultTest::SetUp();
    sub = dir + "/etc";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    conf_path = g_intern_string((sub + "/audiod.conf").c_str());
  }

  // Why the file does not load, as the plug-in's messages say it.
  static std::string reason(const LayoutCase &c)
  {
    return c.load_errno != 0 ? g_strerror(c.load_errno) : "Not a regular file";
  }

  void break_layout()
  {
    unlink(conf_path);
    switch (GetParam().layout) {
    case Layout::directory_missing:
      rmdir(sub.c_str());
      break;
    case Layout::parent_is_a_file:
      rmdir(sub.c_str());
      write_file(sub, "a plain file\n");
      break;
    case Layout::path_is_a_directory:
      mkdir(conf_path, 0755);
      break;
    }
  }

  std::string sub;
};

TEST_P(LayoutTest, AtStartup)
{
  const LayoutCase &c = GetParam();
  break_layout();
  const std::string failure = reason(c);
  ASSERT_TRUE(stub.start());
  FakeHost host = make_host();

  EXPECT_TRUE(start_plugin(host));

  EXPECT_THAT(log_messages(G_LOG_LEVEL_INFO),
              ElementsAre(std::string("Failed to read '") + conf_path + "': error " + failure + "\n"));
  if (c.startup_writes) {
    EXPECT_THAT(log_messages(G_LOG_LEVEL_WARNING), ElementsAre(WarningFor(WRITE_FAILED, ENOENT)));
  } else {
    EXPECT_THAT(log_messages(G_LOG_LEVEL_WARNING), IsEmpty());
  }
  if (c.layout == Layout::parent_is_a_file) {
    EXPECT_EQ(read_file(sub), "a plain file\n");
  }
  stub.stop();
  EXPECT_EQ(stub.calls(), c.startup_writes ? 1u : 0u);
}

TEST_P(LayoutTest, AtAChange)
{
  FakeHost host = make_host();
  start_with_daemon(host);
  break_layout();
  const std::string failure = reason(GetParam());

  g_object_set(host.channels[0], "enabled", FALSE, nullptr);

  EXPECT_THAT(log_messages(G_LOG_LEVEL_WARNING),
              ElementsAre("Failed to read conf file; error " + failure + "\n"));
  EXPECT_FALSE(g_file_test(conf_path, G_FILE_TEST_IS_REGULAR));
  EXPECT_EQ(prompts_since_start(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Places, LayoutTest, ::testing::ValuesIn(LAYOUTS),
                         [](const auto &info) { return std::string(info.param.name); });

// The flushes and renames made in @dir, with the temporary file's random
// part as "XXXXXX".
std::vector<std::string> disk_events_in(const std::vector<std::string> &events,
                                        const std::string &dir)
{
  const std::regex temporary("audiod\\.conf\\.mirror-[A-Za-z0-9]{6}");
  std::vector<std::string> mine;
  for (const std::string &event : events) {
    if (event.find(dir) != std::string::npos)
      mine.push_back(std::regex_replace(event, temporary, "audiod.conf.mirror-XXXXXX"));
  }
  return mine;
}

enum class WriteMoment {
  startup_creates,
  startup_replaces,
  change
};

struct DurabilityCase {
  const char *name;
  WriteMoment moment;
};

void PrintTo(const DurabilityCase &c, std::ostream *os) { *os << c.name; }

const DurabilityCase MOMENTS[] = {
  { "startup_creates", WriteMoment::startup_creates },
  { "startup_replaces", WriteMoment::startup_replaces },
  { "change", WriteMoment::change },
};

// How the temporary file comes to be: unnamed until complete, linked by its
// descriptor or (without CAP_DAC_READ_SEARCH) through /proc; or named from
// the start where the file system, the kernel or the link refuse that.
struct WayCase {
  const char *name;
  FaultRefusal refusal;
  int error;             // 0: nothing refused
  bool unnamed_flushed;  // an unnamed file was written and flushed first
  bool linked;           // ...and then linked, not replaced by a named one
};

const WayCase WAYS[] = {
  { "unnamed", FaultRefusal::link, 0, true, true },
  { "unnamed_linked_through_proc", FaultRefusal::link_by_descriptor, ENOENT, true, true },
  { "named_without_o_tmpfile", FaultRefusal::unnamed_open, EOPNOTSUPP, false, false },
  { "named_on_an_old_kernel", FaultRefusal::unnamed_open, EISDIR, false, false },
  { "named_on_refusing_file_system", FaultRefusal::unnamed_open, EINVAL, false, false },
  { "named_when_the_link_fails", FaultRefusal::link, EPERM, true, false },
};

class DurabilityTest
    : public FaultTest,
      public ::testing::WithParamInterface<std::tuple<DurabilityCase, WayCase>> {};

// Each write reaches the disk before it counts: the temporary file is
// flushed before it is named or renamed over the file, and the directory
// after; the file then has mode 0644 less the umask, and no temporary file
// is left.
TEST_P(DurabilityTest, TemporaryFileFlushedBeforeTheRenameAndTheDirectoryAfter)
{
  const DurabilityCase &c = std::get<0>(GetParam());
  const WayCase &way = std::get<1>(GetParam());
  FakeHost host = make_host();
  if (c.moment == WriteMoment::startup_replaces)
    write_conf("[Audio]\nNbrOfConfigs=5\n");
  if (c.moment == WriteMoment::change)
    start_plugin(host);
  // A umask that tells 0644 from 0666.
  const mode_t old_umask = umask(002);

  fault_shim_refuse(way.refusal, way.error);
  fault_shim_start_recording();
  if (c.moment == WriteMoment::change)
    g_object_set(host.channels[0], "source", "usb", nullptr);
  else
    start_plugin(host);
  const std::vector<std::string> events = fault_shim_stop_recording();
  umask(old_umask);

  const std::string file = conf_path;
  std::vector<std::string> expected;
  if (way.unnamed_flushed)
    expected.push_back("fsync " + dir + "/(unnamed)");
  if (way.linked)
    expected.push_back("link " + dir + "/(unnamed) " + file + ".mirror-XXXXXX");
  else
    expected.push_back("fsync " + file + ".mirror-XXXXXX");
  expected.push_back("rename " + file + ".mirror-XXXXXX " + file);
  expected.push_back("fsync " + dir);
  EXPECT_EQ(disk_events_in(events, dir), expected);
  EXPECT_THAT(log_messages(G_LOG_LEVEL_WARNING), IsEmpty());
  struct stat st {};
  ASSERT_EQ(stat(conf_path, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(stray_files(dir, "audiod.conf"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Writes, DurabilityTest,
                         ::testing::Combine(::testing::ValuesIn(MOMENTS), ::testing::ValuesIn(WAYS)),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

// A value the key file cannot hold as read (a string that is not UTF-8) is,
// to start-up, what it read: once the file is written, start-up finds that
// nothing moved meanwhile, and writes it no second time.
TEST_F(FaultTest, StringThatIsNotUtf8IsWrittenOnceAtStartup)
{
  FakeHost host({ fake_channel_new(1, TRUE, 2, "\xff\xfe") }, {});

  fault_shim_start_recording();
  start_plugin(host);
  const std::vector<std::string> events = fault_shim_stop_recording();

  EXPECT_THAT(disk_events_in(events, dir),
              ContainsTimes(1, StartsWith("rename " + std::string(conf_path) + ".")));
}

TEST_F(FaultTest, FailedDirectoryFlushAfterTheRename)
{
  FakeHost host = make_host();
  start_with_daemon(host);

  fault_shim_arm(FaultCall::fsync, EIO, dir.c_str(), true);
  g_object_set(host.channels[0], "source", "usb", nullptr);
  fault_shim_disarm();

  // Once renamed, the new file is in place whatever the directory flush
  // says; GLib does not report it, and neither is the daemon left behind.
  EXPECT_EQ(conf_value("Audio.A0", "Source"), "usb");
  EXPECT_THAT(log_messages(G_LOG_LEVEL_WARNING), IsEmpty());
  EXPECT_EQ(prompts_since_start(), 1u);
}

}  // namespace

namespace {

TEST_F(FaultTest, BusGoneAtAChange)
{
  FakeHost host = make_host();
  start_with_daemon(host);

  // Also tells the process's shared connection not to end the process, as
  // a host that outlives its bus must.
  bus.stop();
  g_object_set(host.channels[0], "source", "usb", nullptr);

  // The watch has not reported yet, so the daemon still counts as present.
  EXPECT_THAT(log_messages(G_LOG_LEVEL_WARNING),
              ContainsTimes(1, StartsWith("Failed SettingsUpdated method call; error ")));
  EXPECT_EQ(conf_value("Audio.A0", "Source"), "usb");

  ASSERT_TRUE(wait_presence(false));
  log_capture_clear();
  g_object_set(host.channels[0], "source", "hdmi", nullptr);
  EXPECT_EQ(conf_value("Audio.A0", "Source"), "hdmi");
  EXPECT_THAT(log_messages(), IsEmpty());
}

// A daemon that takes the call and never answers: the bus gives up after
// its reply timeout, kept short here.
class HangingDaemonTest : public FaultTest {
 protected:
  PrivateBusOptions bus_options() const override
  {
    PrivateBusOptions options;
    options.reply_timeout_ms = 1000;
    return options;
  }
};

TEST_F(HangingDaemonTest, HoldsEveryLaterChangeUntilTheTimeoutAndLosesNone)
{
  FakeHost host({ fake_channel_new(1, TRUE, 2, "a0"), fake_channel_new(2, TRUE, 2, "b0"),
                  fake_channel_new(3, TRUE, 2, "c0") },
                {});
  ASSERT_TRUE(start_plugin(host));
  ASSERT_TRUE(stub.start({ "--no-reply" }));
  ASSERT_TRUE(wait_presence(true));
  log_capture_clear();
  const char prompt[] = "Prompting audiod to reread its conf file";
  const auto failed = StartsWith("Failed SettingsUpdated method call; error GDBus.Error:"
                                 "org.freedesktop.DBus.Error.NoReply: ");
  // How many calls had failed when a change returned. The lock serialises
  // whole runs of the change handler, its call included, so the k-th
  // change to return had seen at least k failures; in which order the
  // second and third take the lock is up to the scheduler.
  auto failures_so_far = [&] {
    int n = 0;
    for (const std::string &message : log_messages(G_LOG_LEVEL_WARNING))
      n += ::testing::Matches(failed)(message) ? 1 : 0;
    return n;
  };
  std::atomic<int> first_saw{ 0 }, second_saw{ 0 }, third_saw{ 0 };

  std::thread first([&] {
    g_object_set(host.channels[0], "source", "a1", nullptr);
    first_saw = failures_so_far();
  });
  // The first change now waits for its answer, holding the lock.
  ASSERT_TRUE(stub.wait_calls(1));
  std::thread second([&] {
    g_object_set(host.channels[1], "source", "b1", nullptr);
    second_saw = failures_so_far();
  });
  std::thread third([&] {
    g_object_set(host.channels[2], "source", "c1", nullptr);
    third_saw = failures_so_far();
  });
  first.join();
  second.join();
  third.join();

  // Each change waited for the one before it to time out, and returned
  // only once its own call had failed.
  EXPECT_THAT(log_messages(static_cast<GLogLevelFlags>(G_LOG_LEVEL_DEBUG | G_LOG_LEVEL_WARNING)),
              ElementsAre(prompt, failed, prompt, failed, prompt, failed));
  EXPECT_GE(first_saw, 1) << "the first change returned before its call failed";
  EXPECT_THAT((std::vector<int>{ std::min(second_saw, third_saw), std::max(second_saw, third_saw) }),
              ElementsAre(Ge(2), 3))
      << "a later change returned before its own call failed";
  EXPECT_EQ(conf_value("Audio.A0", "Source"), "a1");
  EXPECT_EQ(conf_value("Audio.A1", "Source"), "b1");
  EXPECT_EQ(conf_value("Audio.A2", "Source"), "c1");
  EXPECT_TRUE(stub.wait_calls(3));
}

}  // namespace
