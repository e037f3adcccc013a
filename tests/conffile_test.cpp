// How the file is read and replaced: its mode, files of every size, the
// file behind links (checked at every step, also while they change), and
// something other than a regular file at its path.
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <cstring>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include "plugin_fixture.h"

namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using ConfFileTest = PluginTest;

struct UmaskCase {
  mode_t umask;
  mode_t mode;
};

void PrintTo(const UmaskCase &c, std::ostream *os) { *os << "umask " << std::oct << c.umask; }

class CreatedModeTest : public ConfFileTest, public ::testing::WithParamInterface<UmaskCase> {};

TEST_P(CreatedModeTest, IsRwRRLessTheUmask)
{
  FakeHost host({ fake_channel_new(1, TRUE, 2, "mic") }, {});
  mode_t old_umask = umask(GetParam().umask);

  start_plugin(host);
  umask(old_umask);

  struct stat st {};
  ASSERT_EQ(stat(conf_path, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, GetParam().mode);
}

INSTANTIATE_TEST_SUITE_P(Umasks, CreatedModeTest,
                         ::testing::Values(UmaskCase{ 022, 0644 }, UmaskCase{ 0, 0644 },
                                           UmaskCase{ 077, 0600 }, UmaskCase{ 027, 0640 }));

struct ReplacedModeCase {
  mode_t old_mode;
  mode_t umask;
};

void PrintTo(const ReplacedModeCase &c, std::ostream *os)
{
  *os << "mode " << std::oct << c.old_mode << " umask " << c.umask;
}

class ReplacedModeTest : public ConfFileTest, public ::testing::WithParamInterface<ReplacedModeCase> {};

// GLib keeps the mode of a file it replaces from 2.86 on (and Debian's from
// 2.84); the plug-in gives the file a new file's mode on every release.
TEST_P(ReplacedModeTest, IsRwRRLessTheUmaskWhateverTheOldMode)
{
  const ReplacedModeCase &c = GetParam();
  write_conf("[Audio]\nNbrOfConfigs=7\n");
  ASSERT_EQ(chmod(conf_path, c.old_mode), 0);
  FakeHost host({ fake_channel_new(1, TRUE, 2, "mic") }, {});
  const FileStamp before = file_stamp(conf_path);
  mode_t old_umask = umask(c.umask);

  start_plugin(host);
  umask(old_umask);

  ASSERT_FALSE(file_stamp(conf_path) == before);
  struct stat st {};
  ASSERT_EQ(stat(conf_path, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644 & ~c.umask);
}

INSTANTIATE_TEST_SUITE_P(Modes, ReplacedModeTest,
                         ::testing::Values(ReplacedModeCase{ 0600, 022 }, ReplacedModeCase{ 0600, 077 },
                                           ReplacedModeCase{ 0664, 022 }, ReplacedModeCase{ 0664, 077 }));

TEST_F(ConfFileTest, FailedReplacementIsWarnedAndTheDaemonStillPrompted)
{
  ASSERT_TRUE(stub.start());
  conf_path = g_intern_string((dir + "/missing-dir/audiod.conf").c_str());
  FakeHost host({ fake_channel_new(1, TRUE, 2, "mic") }, {});

  start_plugin(host);

  EXPECT_THAT(log_messages(G_LOG_LEVEL_WARNING),
              ContainsTimes(1, AllOf(StartsWith("Failed to set contents full, with error "),
                                     EndsWith(std::string(g_strerror(ENOENT)) + "\n"))));
  EXPECT_FALSE(file_stamp(conf_path).exists);
  stub.stop();
  EXPECT_EQ(stub.calls(), 1u);
}

// A file larger than what is read into the stack: its end must be read
// too, and nothing of that needs /proc.
class LargeFileTest : public ConfFileTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LargeFileTest, IsReadToTheEnd)
{
  const bool without_proc = GetParam();
  if (without_proc && geteuid() != 0)
    GTEST_SKIP() << "hiding /proc needs root (a mount namespace)";
  FakeHost host = channels_host(LARGE_FILE_CHANNELS);
  start_plugin(host);
  log_capture_clear();
  std::string contents = read_conf() + "\n[Zzz]\nLast=kept\n";
  ASSERT_GT(contents.size(), 8192u);
  write_conf(contents);
  // This thread's own mount namespace, with an empty /proc.
  if (without_proc) {
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
      GTEST_SKIP() << "hiding /proc needs a mount namespace (CAP_SYS_ADMIN) whose / is a mount "
                      "point (not a chroot's plain directory): "
                   << g_strerror(errno);
    ASSERT_FALSE(g_file_test("/proc/self", G_FILE_TEST_EXISTS));
  }

  g_object_set(host.channels.back(), "source", "usb", nullptr);

  if (without_proc)
    umount2("/proc", MNT_DETACH);
  EXPECT_THAT(log_messages(G_LOG_LEVEL_WARNING), IsEmpty());
  EXPECT_EQ(conf_value("Audio.A149", "Source"), "usb");
  EXPECT_EQ(conf_value("Zzz", "Last"), "kept");
}

INSTANTIATE_TEST_SUITE_P(Reads, LargeFileTest, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "without_proc" : "with_proc"; });

// The bytes of the file at @path at a few offsets, its first and its last
// among them.
std::string sampled_bytes(const char *path, off_t size)
{
  std::string bytes;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  for (off_t offset : { off_t{ 0 }, off_t{ 8 }, size / 2, size - 2, size - 1 }) {
    char byte = '?';
    bytes += fd >= 0 && pread(fd, &byte, 1, offset) == 1 ? byte : '?';
  }
  if (fd >= 0)
    close(fd);
  return bytes;
}

// A file of 16 GiB (sparse) at start-up, in a host whose address space is
// limited to 1 GiB: the load fails with the bound's message, the host lives
// on, and the file is left as it was.
TEST_F(ConfFileTest, HugeFileFailsTheLoadNotTheHost)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than a limit of 1 GiB leaves";
#endif
  if (sizeof(off_t) < 8)
    GTEST_SKIP() << "off_t is 32 bits here: no file of 16 GiB can be made or opened";
  const off_t SIZE = static_cast<off_t>(gint64{ 16 } << 30);
  write_conf("[Audio]\nNbrOfConfigs=1\n");
  if (truncate(conf_path, SIZE) != 0)
    GTEST_SKIP() << "this file system cannot hold a sparse file of 16 GiB: " << g_strerror(errno);
  const int fd = open(conf_path, O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "mid", 3, SIZE / 2 - 1), 3);
  ASSERT_EQ(pwrite(fd, "\nZ", 2, SIZE - 2), 2);
  close(fd);
  const std::string sampled = sampled_bytes(conf_path, SIZE);
  ASSERT_EQ(sampled, "[Ni\nZ");

  const char *argv[] = { SAMPLE_HOST_PATH, "--plugin", PLUGIN_LIBRARY_PATH, "--conf", conf_path,
                         "--script", "-", SAMPLE_DESCRIPTION, nullptr };
  g_autoptr(GSubprocessLauncher) launcher = child_launcher_new(static_cast<GSubprocessFlags>(
      G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_MERGE));
  g_subprocess_launcher_set_child_setup(
      launcher,
      [](gpointer) {
        const rlimit limit{ rlim_t{ 1 } << 30, rlim_t{ 1 } << 30 };
        if (setrlimit(RLIMIT_AS, &limit) != 0)
          _exit(77);
      },
      nullptr, nullptr);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GSubprocess) host = g_subprocess_launcher_spawnv(launcher, argv, &error);
  ASSERT_NE(host, nullptr) << error->message;
  g_autofree char *output = nullptr;
  ASSERT_TRUE(g_subprocess_communicate_utf8(host, "quit\n", nullptr, &output, nullptr, &error))
      << error->message;

  ASSERT_FALSE(g_subprocess_get_if_exited(host) && g_subprocess_get_exit_status(host) == 77)
      << "the address space could not be limited to 1 GiB";
  EXPECT_TRUE(g_subprocess_get_if_exited(host) && g_subprocess_get_exit_status(host) == 0)
      << output;
  EXPECT_THAT(output, HasSubstr(std::string("  plug-in info: Failed to read '") + conf_path +
                                "': error The file is larger than 64 MiB\n"));
  struct stat st {};
  ASSERT_EQ(stat(conf_path, &st), 0);
  EXPECT_EQ(st.st_size, SIZE);
  EXPECT_EQ(sampled_bytes(conf_path, SIZE), sampled);
}

// Hosts whose file is large but well within the bound keep mirroring: one
// of 10,000 channels and 10,000 devices, and one whose channel holds a
// string of 1.1 MB, which is then set back to a short one.
struct LargeHostCase {
  const char *name;
  int objects;        // channels, and as many devices
  gsize source_size;  // of the first channel's "source"
};

void PrintTo(const LargeHostCase &c, std::ostream *os) { *os << c.name; }

class LargeHostTest : public ConfFileTest, public ::testing::WithParamInterface<LargeHostCase> {};

TEST_P(LargeHostTest, KeepsMirroring)
{
  const LargeHostCase &c = GetParam();
  const std::string source(c.source_size, 's');
  std::vector<GObject *> channels, devices;
  for (int i = 0; i < c.objects; i++) {
    channels.push_back(fake_channel_new(i + 1, TRUE, 2, i == 0 ? source.c_str() : "mic"));
    devices.push_back(fake_device_new(i, "aac", 2, 48000, 128000));
  }
  FakeHost host(channels, devices);

  start_plugin(host);
  g_object_set(host.channels[0], "source", "mic", nullptr);

  EXPECT_THAT(log_messages(G_LOG_LEVEL_WARNING), IsEmpty());
  EXPECT_EQ(conf_value("Audio.A0", "Source"), "mic");
  EXPECT_EQ(conf_value("Audio", "NbrOfConfigs"), std::to_string(c.objects));
}

INSTANTIATE_TEST_SUITE_P(Hosts, LargeHostTest,
                         ::testing::Values(LargeHostCase{ "ten_thousand_each", 10000, 3 },
                                           LargeHostCase{ "a_string_of_1_1_MB", 1, 1100000 }),
                         [](const auto &info) { return std::string(info.param.name); });

// A file that would pass the bound is never written, since no load would
// read it again: start-up or a change whose file would, warns, writes
// nothing and leaves the file as it was; start-up still prompts, as after
// any write it tried, and the change does not. The next change is written
// and prompted.
class PastTheBoundTest : public ConfFileTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PastTheBoundTest, IsNeverWritten)
{
  const bool at_startup = GetParam();
  const std::string huge((gsize{ 64 } << 20) + 1, 'h');
  ASSERT_TRUE(stub.start());
  FakeHost host({ fake_channel_new(1, TRUE, 2, at_startup ? huge.c_str() : "mic") }, {});
  write_conf("[Audio]\nNbrOfConfigs=1\n\n[Audio.A0]\nEnabled=true\nNbrOfChannels=2\nSource=mic\n");
  const FileStamp stamp = file_stamp(conf_path);
  const std::string warning = "Failed to set contents full, with error The file would be larger than 64 MiB\n";

  start_plugin(host);
  if (!at_startup) {
    log_capture_clear();
    g_object_set(host.channels[0], "source", huge.c_str(), nullptr);
  }

  EXPECT_THAT(log_messages(G_LOG_LEVEL_WARNING), ElementsAre(warning));
  EXPECT_TRUE(file_stamp(conf_path) == stamp);
  g_object_set(host.channels[0], "source", "usb", nullptr);
  EXPECT_EQ(conf_value("Audio.A0", "Source"), "usb");
  // Start-up's try, if any, and the written change, once the watch knows.
  const unsigned prompts = (at_startup ? 1u : 0u) + 1u;
  ASSERT_TRUE(wait_presence(true));
  EXPECT_TRUE(stub.wait_calls(prompts));
  stub.stop();
  EXPECT_EQ(stub.calls(), prompts);
}

INSTANTIATE_TEST_SUITE_P(When, PastTheBoundTest, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "at_startup" : "at_a_change"; });

// The bound at its edge: a change whose file is exactly 64 MiB is written
// and read again by the next change; one byte more is refused.
TEST_F(ConfFileTest, FileOfExactlyTheBoundIsWrittenAndReadAgainOneByteMoreIsNot)
{
  const gsize bound = gsize{ 64 } << 20;
  FakeHost host({ fake_channel_new(1, TRUE, 2, "mic") }, {});
  ASSERT_TRUE(start_plugin(host));
  const gsize around = read_conf().size() - 3;  // the file less "mic"
  const std::string exact(bound - around, 's');
  g_object_set(host.channels[0], "source", exact.c_str(), nullptr);
  EXPECT_EQ(read_conf().size(), bound);
  EXPECT_THAT(log_messages(G_LOG_LEVEL_WARNING), ::testing::IsEmpty());

  // "false" is one byte longer than "true": refused, the file as it was.
  g_object_set(host.channels[0], "enabled", FALSE, nullptr);
  EXPECT_EQ(conf_value("Audio.A0", "Enabled"), "true");
  EXPECT_EQ(read_conf().size(), bound);
  EXPECT_THAT(log_messages(G_LOG_LEVEL_WARNING),
              ElementsAre("Failed to set contents full, with error The file would be larger than 64 MiB\n"));
  // The file of exactly the bound loads again for the next change.
  g_object_set(host.channels[0], "source", "mic", nullptr);
  EXPECT_EQ(conf_value("Audio.A0", "Source"), "mic");
  // As after any failed write, the refused change stays unwritten.
  EXPECT_EQ(conf_value("Audio.A0", "Enabled"), "true");
}

// The bound on lines, which keeps what GLib's parse takes in proportion:
// a file of more lines is not read, at start-up left as it is; a host
// whose file would have more is not written, and start-up warns. A last
// line without its newline is a line too.
TEST_F(ConfFileTest, FileOfMoreLinesThanTheBoundIsNeitherReadNorWritten)
{
  std::string comments;
  for (int i = 0; i < 262144; i++)
    comments += "#\n";
  write_conf(comments + "#");
  const FileStamp stamp = file_stamp(conf_path);
  std::vector<GObject *> channels, devices;
  for (int i = 0; i < 27000; i++)
    channels.push_back(fake_channel_new(i + 1, TRUE, 2, "mic"));
  for (int i = 0; i < 22000; i++)
    devices.push_back(fake_device_new(i, "aac", 2, 48000, 128000));
  FakeHost host(channels, devices);

  start_plugin(host);

  EXPECT_THAT(log_messages(G_LOG_LEVEL_INFO),
              ElementsAre(std::string("Failed to read '") + conf_path +
                          "': error The file has more than 262144 lines\n"));
  EXPECT_TRUE(file_stamp(conf_path) == stamp);
  unlink(conf_path);
  log_capture_clear();
  start_plugin(host);
  EXPECT_THAT(log_messages(G_LOG_LEVEL_WARNING),
              ElementsAre("Failed to set contents full, with error The file would have more than "
                          "262144 lines\n"));
  EXPECT_FALSE(file_stamp(conf_path).exists);
}

// Start-up removes only what a crash of its own writes can have left: old
// regular files of the plug-in's pattern, of this process's user. A young
// one may be a write in flight; GLib's and the daemon's own temporary
// names, other names and links are not its to remove, and a link is never
// followed.
TEST_F(ConfFileTest, StartupRemovesOnlyOldLeftoversOfItsOwn)
{
  const std::string etc = dir + "/etc";
  ASSERT_EQ(mkdir(etc.c_str(), 0755), 0);
  conf_path = g_intern_string((etc + "/audiod.conf").c_str());
  const std::string kept_target = dir + "/target";
  write_file(kept_target, "a file a link leads to\n");
  const struct {
    const char *name;
    bool old;
    bool removed;
  } files[] = {
    { "audiod.conf.mirror-Ab3dE9", true, true },
    { "audiod.conf.mirror-zzzzzz", true, true },
    { "audiod.conf.mirror-Young1", false, false },
    { "audiod.conf.Ab3dE9", true, false },           // GLib's pattern
    { "audiod.conf.mirror-Ab3dE", true, false },     // five characters
    { "audiod.conf.mirror-Ab3dE9.x", true, false },  // more after them
    { "other.conf.mirror-Ab3dE9", true, false },     // another file's
    { "audiod.conf.mirror-Link00", true, false },    // a link, below
    { "audiod.conf.mirror-Other0", true, false },    // another user's, below
  };
  const bool as_root = geteuid() == 0;
  for (const auto &file : files) {
    const std::string path = etc + "/" + file.name;
    if (g_str_has_suffix(file.name, "Other0") && !as_root)
      continue;
    if (g_str_has_suffix(file.name, "Link00")) {
      ASSERT_EQ(symlink(kept_target.c_str(), path.c_str()), 0);
    } else {
      write_file(path, "left\n");
    }
    if (g_str_has_suffix(file.name, "Other0") && as_root) {
      ASSERT_EQ(lchown(path.c_str(), 12345, 12345), 0);
    }
    const time_t when = time(nullptr) - (file.old ? 3600 : 10);
    const timespec times[2] = { { when, 0 }, { when, 0 } };
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  FakeHost host = two_channels_one_device();

  start_plugin(host);

  for (const auto &file : files) {
    SCOPED_TRACE(file.name);
    struct stat st {};
    const bool there = lstat((etc + "/" + file.name).c_str(), &st) == 0;
    if (g_str_has_suffix(file.name, "Other0") && !as_root)
      continue;
    EXPECT_EQ(there, !file.removed);
  }
  EXPECT_EQ(read_file(kept_target), "a file a link leads to\n");
  EXPECT_THAT(log_messages(G_LOG_LEVEL_DEBUG), Contains("Removed leftover temporary files: 2"));
  if (!as_root)
    GTEST_SKIP() << "a leftover of another user needs root to be made (chown); the rest passed";
}

// The file behind symbolic links: the layout of a device whose /etc is
// read-only, with audiod.conf a link into a writable partition.
class LinkTest : public ConfFileTest {
 protected:
  void SetUp() override
  {
    ConfFileTest::SetUp();
    etc = dir + "/etc";
    data = dir + "/data";
    ASSERT_EQ(mkdir(etc.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
    conf_path = g_intern_string((etc + "/audiod.conf").c_str());
  }

  void TearDown() override
  {
    if (read_only_mount)
      umount2(etc.c_str(), MNT_DETACH);
    ConfFileTest::TearDown();
  }

  // Makes etc/ read-only: a read-only bind mount in a mount namespace of
  // this thread's own when root, which write permissions do not bind;
  // otherwise its permissions.
  bool make_etc_read_only()
  {
    if (geteuid() != 0)
      return chmod(etc.c_str(), 0555) == 0;
    // The kernel ignores the source and type of these; older valgrinds
    // complain when they are NULL.
    read_only_mount = unshare(CLONE_NEWNS) == 0 &&
                      mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) == 0 &&
                      mount(etc.c_str(), etc.c_str(), "none", MS_BIND, nullptr) == 0;
    return read_only_mount &&
           mount("none", etc.c_str(), "none", MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  }

  std::string etc, data;
  bool read_only_mount = false;
};

// Files in @dir that look like temporary files beside a file replaced, the
// plug-in's (audiod.conf.mirror-XXXXXX) or GLib's (audiod.conf.XXXXXX).
std::vector<std::string> temporary_files(const std::string &dir)
{
  std::vector<std::string> names;
  g_autoptr(GDir) handle = g_dir_open(dir.c_str(), 0, nullptr);
  for (const char *name; handle != nullptr && (name = g_dir_read_name(handle)) != nullptr;) {
    if (strstr(name, ".conf.") != nullptr)
      names.emplace_back(name);
  }
  return names;
}

struct LinkCase {
  const char *name;
  // Links to make, as (path under the test's directory, target); <DIR> in
  // a target is the test's directory.
  std::vector<std::pair<const char *, const char *>> links;
  const char *file;  // the file at the end, under the test's directory
  bool exists;       // whether it exists before start-up
  bool read_only_etc;
};

void PrintTo(const LinkCase &c, std::ostream *os) { *os << c.name; }

class LinkLayoutTest : public LinkTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkLayoutTest, TheFileAtTheEndIsReplacedAndTheLinksStay)
{
  const LinkCase &c = GetParam();
  std::vector<std::pair<std::string, std::string>> links;
  for (const auto &[path, target] : c.links) {
    std::string text = target;
    if (text.rfind("<DIR>", 0) == 0)
      text = dir + text.substr(5);
    links.emplace_back(dir + "/" + path, text);
    ASSERT_EQ(symlink(text.c_str(), links.back().first.c_str()), 0);
  }
  const std::string file = dir + "/" + c.file;
  const std::string foreign = "[Network]\nPort=4000\n\n";
  if (c.exists)
    write_file(file, foreign + TWO_CHANNELS_ONE_DEVICE);
  if (c.read_only_etc && !make_etc_read_only())
    GTEST_SKIP() << "a read-only etc/ needs a mount namespace (CAP_SYS_ADMIN) whose / is a mount "
                    "point (not a chroot's plain directory) for a read-only bind mount, or, "
                    "when not root, permissions that bind: "
                 << g_strerror(errno);
  FakeHost host = two_channels_one_device();

  start_with_daemon(host, c.exists ? 0 : 1);
  g_object_set(host.channels[0], "source", "usb", nullptr);

  g_autoptr(GKeyFile) expected = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_data(expected, TWO_CHANNELS_ONE_DEVICE, -1, G_KEY_FILE_NONE,
                                        nullptr));
  g_key_file_set_string(expected, "Audio.A0", "Source", "usb");
  g_autofree char *mirror = g_key_file_to_data(expected, nullptr, nullptr);
  EXPECT_EQ(read_file(file), (c.exists ? foreign : std::string()) + mirror);
  for (const auto &[path, target] : links) {
    g_autofree char *now = g_file_read_link(path.c_str(), nullptr);
    EXPECT_STREQ(now, target.c_str()) << path;
  }
  EXPECT_THAT(temporary_files(etc), IsEmpty());
  EXPECT_THAT(temporary_files(data), IsEmpty());
  EXPECT_THAT(log_messages(G_LOG_LEVEL_WARNING), IsEmpty());
  EXPECT_EQ(prompts_since_start(), 1u);
}

// A table, one case a line or two:
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Layouts, LinkLayoutTest,
    ::testing::Values(
        LinkCase{ "absolute", { { "etc/audiod.conf", "<DIR>/data/audiod.conf" } }, "data/audiod.conf",
                  true, false },
        LinkCase{ "relative", { { "etc/audiod.conf", "../data/audiod.conf" } }, "data/audiod.conf",
                  true, false },
        LinkCase{ "chain_of_two",
                  { { "etc/audiod.conf", "../data/current" }, { "data/current", "audiod.conf" } },
                  "data/audiod.conf", true, false },
        LinkCase{ "target_with_doubled_slashes_and_dots",
                  { { "etc/audiod.conf", "..//data/./audiod.conf" } }, "data/audiod.conf", true, false },
        LinkCase{ "directory_is_a_link",
                  { { "etc/audiod.conf", "../current/audiod.conf" }, { "current", "data" } },
                  "data/audiod.conf", true, false },
        LinkCase{ "dangling_target_is_created", { { "etc/audiod.conf", "../data/audiod.conf" } },
                  "data/audiod.conf", false, false },
        LinkCase{ "directory_of_the_link_read_only",
                  { { "etc/audiod.conf", "../data/audiod.conf" } }, "data/audiod.conf", true, true }),
    [](const auto &info) { return std::string(info.param.name); });
// clang-format on

struct RefusedLinkCase {
  const char *name;
  const char *path;  // the configuration file's path, under the test's directory
  // Links to make, as (path, target), the last one owned by another user.
  std::vector<std::pair<const char *, const char *>> links;
};

void PrintTo(const RefusedLinkCase &c, std::ostream *os) { *os << c.name; }

class RefusedLinkTest : public LinkTest, public ::testing::WithParamInterface<RefusedLinkCase> {};

// Whoever owns a link chooses which file is read and replaced: a link that
// neither root nor this process's user owns is refused, wherever it is on
// the way to the file, and so is a start-up or a change that needs it.
TEST_P(RefusedLinkTest, LinkOfAnotherUserIsNotFollowed)
{
  if (geteuid() != 0)
    GTEST_SKIP() << "making a link owned by another user needs root";
  const RefusedLinkCase &c = GetParam();
  conf_path = g_intern_string((dir + "/" + c.path).c_str());
  const std::string target = data + "/audiod.conf";
  write_file(target, TWO_CHANNELS_ONE_DEVICE);
  for (const auto &[path, link_target] : c.links)
    ASSERT_EQ(symlink(link_target, (dir + "/" + path).c_str()), 0) << path;
  const std::string refused = dir + "/" + c.links.back().first;
  ASSERT_EQ(lchown(refused.c_str(), 12345, 12345), 0);
  FakeHost host = two_channels_one_device();
  start_with_daemon(host, 0);

  g_object_set(host.channels[0], "source", "usb", nullptr);

  EXPECT_THAT(log_messages(G_LOG_LEVEL_WARNING),
              ElementsAre("Failed to read conf file; error Refusing to follow the link “" + refused +
                          "”: it is owned by uid 12345, neither root nor this process's uid 0\n"));
  EXPECT_EQ(read_file(target), TWO_CHANNELS_ONE_DEVICE);
  for (const auto &link : c.links) {
    struct stat st {};
    ASSERT_EQ(lstat((dir + "/" + link.first).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << link.first;
  }
  EXPECT_EQ(prompts_since_start(), 0u);
}

// A table, one case a line or two:
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Places, RefusedLinkTest,
    ::testing::Values(
        RefusedLinkCase{ "at_the_path", "etc/audiod.conf",
                         { { "etc/audiod.conf", "../data/audiod.conf" } } },
        RefusedLinkCase{ "a_directory_of_the_path", "etc/as/audiod.conf", { { "etc/as", "../data" } } },
        RefusedLinkCase{ "a_directory_inside_a_followed_link", "etc/audiod.conf",
                         { { "etc/audiod.conf", "../mnt/audiod.conf" }, { "mnt", "data" } } }),
    [](const auto &info) { return std::string(info.param.name); });
// clang-format on

// The path changes between a link and what else may stand there while
// changes are written: each write takes the link, the file or the directory
// it checked, never one that took its place meanwhile.
enum class Rival {
  regular_file,
  link_of_another_user
};

struct LinkRaceCase {
  const char *name;
  Rival rival;
};

void PrintTo(const LinkRaceCase &c, std::ostream *os) { *os << c.name; }

class LinkRaceTest : public LinkTest, public ::testing::WithParamInterface<LinkRaceCase> {};

TEST_P(LinkRaceTest, EveryWriteTakesWhatItChecked)
{
  const Rival rival = GetParam().rival;
  if (rival == Rival::link_of_another_user && geteuid() != 0)
    GTEST_SKIP() << "making a link owned by another user needs root";
  const std::string target = data + "/audiod.conf";
  const std::string victim = dir + "/victim.conf";
  // The other user's link leads to a file that only root may read.
  const std::string secret = std::string(TWO_CHANNELS_ONE_DEVICE) + "\n[Secret]\nKey=root only\n";
  write_file(target, TWO_CHANNELS_ONE_DEVICE);
  write_file(victim, secret);
  chmod(victim.c_str(), 0600);
  ASSERT_EQ(symlink("../data/audiod.conf", conf_path), 0);
  FakeHost host = two_channels_one_device();
  ASSERT_TRUE(start_plugin(host));
  log_capture_clear();

  // Swaps the link and its rival in and out of the path as fast as it can,
  // making a new link whenever a write has replaced the one there was.
  const std::string spare = etc + "/spare";
  if (rival == Rival::regular_file) {
    write_file(spare, TWO_CHANNELS_ONE_DEVICE);
  } else {
    ASSERT_EQ(symlink(victim.c_str(), spare.c_str()), 0);
    ASSERT_EQ(lchown(spare.c_str(), 12345, 12345), 0);
  }
  std::atomic<bool> stop{ false };
  std::thread racer([&] {
    while (!stop) {
      renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, conf_path, RENAME_EXCHANGE);
      struct stat at_path = {};
      struct stat at_spare = {};
      if (lstat(conf_path, &at_path) == 0 && lstat(spare.c_str(), &at_spare) == 0 &&
          !S_ISLNK(at_path.st_mode) && !S_ISLNK(at_spare.st_mode)) {
        unlink(spare.c_str());
        EXPECT_EQ(symlink("../data/audiod.conf", spare.c_str()), 0);
      }
      // Under valgrind, which runs one thread at a time, the changes go on.
      std::this_thread::yield();
    }
  });
  for (int value = 1; value <= 500; value++)
    g_object_set(host.channels[0], "nbr-of-channels", value, nullptr);
  stop = true;
  racer.join();

  if (rival == Rival::regular_file) {
    EXPECT_THAT(log_messages(G_LOG_LEVEL_WARNING), IsEmpty());
  } else {
    // Read or replaced, the other user's link is refused: the file it leads
    // to is neither written nor copied into the configuration.
    EXPECT_EQ(read_file(victim), secret);
    EXPECT_EQ(read_file(target).find("[Secret]"), std::string::npos);
    for (const std::string &warning : log_messages(G_LOG_LEVEL_WARNING))
      EXPECT_THAT(warning, HasSubstr("error Refusing to follow the link “" + std::string(conf_path) +
                                     "”"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rivals, LinkRaceTest,
    ::testing::Values(LinkRaceCase{ "regular_file", Rival::regular_file },
                      LinkRaceCase{ "link_of_another_user", Rival::link_of_another_user }),
    [](const auto &info) { return std::string(info.param.name); });

// A path that names a directory ("DIR/", "DIR/.", or a link to "TARGET/")
// has no file to read or replace: nothing is created in its place.
class DirectoryPathTest : public LinkTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(DirectoryPathTest, NothingIsCreated)
{
  const std::string ending = GetParam();
  if (ending == "link") {
    ASSERT_EQ(symlink("../data/audiod.conf/", conf_path), 0);
  } else {
    conf_path = g_intern_string((std::string(conf_path) + ending).c_str());
  }
  FakeHost host = two_channels_one_device();

  start_plugin(host);
  g_object_set(host.channels[0], "source", "usb", nullptr);

  EXPECT_FALSE(g_file_test((etc + "/audiod.conf").c_str(), G_FILE_TEST_IS_REGULAR));
  EXPECT_FALSE(g_file_test((data + "/audiod.conf").c_str(), G_FILE_TEST_EXISTS));
  EXPECT_THAT(log_messages(G_LOG_LEVEL_WARNING),
              ElementsAre(StartsWith("Failed to set contents full, with error "),
                          StartsWith("Failed to read conf file; error ")));
}

INSTANTIATE_TEST_SUITE_P(Endings, DirectoryPathTest, ::testing::Values("/", "/.", "link"),
                         [](const auto &info) {
                           const std::string ending = info.param;
                           return ending == "/"    ? "slash"
                                  : ending == "/." ? "slash_dot"
                                                   : "link";
                         });

// An empty path names no file, as it names none to the kernel: nothing to
// read, nowhere to write.
TEST_F(LinkTest, EmptyPathNamesNoFile)
{
  conf_path = "";
  FakeHost host = two_channels_one_device();

  start_plugin(host);
  g_object_set(host.channels[0], "source", "usb", nullptr);

  EXPECT_THAT(log_messages(G_LOG_LEVEL_WARNING),
              ElementsAre("Failed to set contents full, with error Cannot open “”: " +
                              std::string(g_strerror(ENOENT)) + "\n",
                          "Failed to read conf file; error " + std::string(g_strerror(ENOENT)) +
                              "\n"));
}

// Descriptors open in this process.
int open_descriptors()
{
  int n = 0;
  g_autoptr(GDir) fds = g_dir_open("/proc/self/fd", 0, nullptr);
  while (fds != nullptr && g_dir_read_name(fds) != nullptr)
    n++;
  return n;
}

// Every way a change can go, written or refused: none leaves a descriptor
// open or a temporary file behind.
TEST_F(LinkTest, NoDescriptorOrTemporaryFileIsLeftBehind)
{
  if (!g_file_test("/proc/self/fd", G_FILE_TEST_IS_DIR))
    GTEST_SKIP() << "counting descriptors needs /proc";
  const std::string target = data + "/audiod.conf";
  FakeHost host = two_channels_one_device();
  write_file(conf_path, TWO_CHANNELS_ONE_DEVICE);
  start_plugin(host);
  const auto layouts = std::vector<std::function<void()>>{
    [&] {},  // the path itself
    // a chain of links, walked
    [&] {
      unlink(conf_path);
      write_file(target, TWO_CHANNELS_ONE_DEVICE);
      ASSERT_EQ(symlink("../data/current", conf_path), 0);
      ASSERT_EQ(symlink("audiod.conf", (data + "/current").c_str()), 0);
    },
    [&] {  // a loop
      unlink(conf_path);
      ASSERT_EQ(symlink("audiod.conf", conf_path), 0);
    },
    [&] {  // a link of another user, when root
      unlink(conf_path);
      ASSERT_EQ(symlink("../data/audiod.conf", conf_path), 0);
      if (geteuid() == 0) {
        ASSERT_EQ(lchown(conf_path, 12345, 12345), 0);
      }
    },
    [&] {  // a FIFO
      unlink(conf_path);
      mkfifo(conf_path, 0644);
    },
    [&] {  // no directory
      unlink(conf_path);
      rmdir(etc.c_str());
    },
  };
  const int before = open_descriptors();
  int value = 10;
  for (const auto &layout : layouts) {
    layout();
    g_object_set(host.channels[0], "nbr-of-channels", ++value, nullptr);
    EXPECT_EQ(open_descriptors(), before) << "after layout " << value - 10;
  }
  EXPECT_THAT(temporary_files(data), IsEmpty());
  EXPECT_THAT(temporary_files(dir), IsEmpty());
}

struct LinkLimitCase {
  const char *name;
  int chain;  // links in a row before the file; 0: two links that point at each other
  bool followed;
};

void PrintTo(const LinkLimitCase &c, std::ostream *os) { *os << c.name; }

class LinkLimitTest : public LinkTest, public ::testing::WithParamInterface<LinkLimitCase> {};

// The path becomes a chain of links, or a loop: a change follows no more
// links than the kernel would, reading the file as writing it.
TEST_P(LinkLimitTest, AtMostFortyLinksAreFollowed)
{
  const LinkLimitCase &c = GetParam();
  const std::string target = data + "/audiod.conf";
  write_file(conf_path, TWO_CHANNELS_ONE_DEVICE);
  FakeHost host = two_channels_one_device();
  start_with_daemon(host, 0);
  unlink(conf_path);
  if (c.chain == 0) {
    ASSERT_EQ(symlink("other.conf", conf_path), 0);
    ASSERT_EQ(symlink("audiod.conf", (etc + "/other.conf").c_str()), 0);
  } else {
    write_file(target, TWO_CHANNELS_ONE_DEVICE);
    for (int i = 1; i <= c.chain; i++) {
      const std::string link = i == 1 ? std::string(conf_path) : etc + "/link" + std::to_string(i);
      const std::string next = i == c.chain ? target : etc + "/link" + std::to_string(i + 1);
      ASSERT_EQ(symlink(next.c_str(), link.c_str()), 0);
    }
  }

  g_object_set(host.channels[0], "source", "usb", nullptr);

  if (c.followed) {
    EXPECT_THAT(log_messages(G_LOG_LEVEL_WARNING), IsEmpty());
    EXPECT_EQ(conf_value("Audio.A0", "Source"), "usb");
    EXPECT_EQ(prompts_since_start(), 1u);
  } else {
    EXPECT_THAT(log_messages(G_LOG_LEVEL_WARNING),
                ElementsAre(std::string("Failed to read conf file; error Cannot follow the links "
                                        "from “") +
                            conf_path + "”: " + g_strerror(ELOOP) + "\n"));
    struct stat st {};
    EXPECT_EQ(lstat(conf_path, &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(prompts_since_start(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Chains, LinkLimitTest,
                         ::testing::Values(LinkLimitCase{ "loop", 0, false },
                                           LinkLimitCase{ "forty_in_a_row", 40, true },
                                           LinkLimitCase{ "forty_one_in_a_row", 41, false }),
                         [](const auto &info) { return std::string(info.param.name); });

// What is at the path, directly or through a link, that is not a regular
// file: opening it could block (a FIFO) or act (a device), so it is never
// opened.
enum class Kind {
  fifo,
  fifo_through_link,
  socket,
  device
};

struct KindCase {
  const char *name;
  Kind kind;
};

void PrintTo(const KindCase &c, std::ostream *os) { *os << c.name; }

class FileKindTest : public ConfFileTest, public ::testing::WithParamInterface<KindCase> {
 protected:
  // Puts the thing in place of the file; FALSE when this user cannot.
  bool put_in_place()
  {
    unlink(conf_path);
    thing = dir + "/thing";
    switch (GetParam().kind) {
    case Kind::fifo:
      thing = conf_path;
      return mkfifo(conf_path, 0644) == 0;
    case Kind::fifo_through_link:
      return mkfifo(thing.c_str(), 0644) == 0 && symlink(thing.c_str(), conf_path) == 0;
    case Kind::socket: {
      thing = conf_path;
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      g_strlcpy(address.sun_path, conf_path, sizeof address.sun_path);
      socket_fd = socket(AF_UNIX, SOCK_STREAM, 0);
      return bind(socket_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    case Kind::device:
      // The null device, made here rather than linked to, should the test fail.
      return mknod(thing.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0 &&
             symlink(thing.c_str(), conf_path) == 0;
    }
    return false;
  }

  // Unblocks a reader stuck in opening a FIFO.
  void rescue()
  {
    const int fd = open(thing.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0)
      close(fd);
  }

  // Watches the thing for being opened, which it never must be.
  void watch_opens()
  {
    inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(inotify_fd, 0);
    ASSERT_GE(inotify_add_watch(inotify_fd, thing.c_str(), IN_OPEN), 0);
  }

  bool was_opened() const
  {
    alignas(inotify_event) char events[4096];
    return read(inotify_fd, events, sizeof events) > 0;
  }

  bool still_in_place() const
  {
    struct stat st {};
    return stat(thing.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
  }

  void TearDown() override
  {
    if (socket_fd >= 0)
      close(socket_fd);
    if (inotify_fd >= 0)
      close(inotify_fd);
    ConfFileTest::TearDown();
  }

  std::string thing;
  int socket_fd = -1;
  int inotify_fd = -1;
};

TEST_P(FileKindTest, AtStartupIsAFileThatDoesNotLoad)
{
  if (!put_in_place())
    GTEST_SKIP() << "cannot make " << GetParam().name << " here: " << g_strerror(errno);
  watch_opens();
  ASSERT_TRUE(stub.start());
  FakeHost host = two_channels_one_device();

  EXPECT_TRUE(returns_within([&] { start_plugin(host); }, std::chrono::seconds(10),
                             [this] { rescue(); }));
  EXPECT_FALSE(was_opened());

  EXPECT_THAT(log_messages(G_LOG_LEVEL_INFO),
              ElementsAre(std::string("Failed to read '") + conf_path +
                          "': error Not a regular file\n"));
  EXPECT_THAT(log_messages(G_LOG_LEVEL_WARNING), IsEmpty());
  EXPECT_TRUE(still_in_place());
  stub.stop();
  EXPECT_EQ(stub.calls(), 0u);
}

TEST_P(FileKindTest, AtAChangeIsAFileThatCannotBeRead)
{
  FakeHost host = two_channels_one_device();
  start_with_daemon(host);
  const std::string before = read_conf();
  if (!put_in_place())
    GTEST_SKIP() << "cannot make " << GetParam().name << " here: " << g_strerror(errno);
  watch_opens();

  EXPECT_TRUE(returns_within([&] { g_object_set(host.channels[0], "source", "usb", nullptr); },
                             std::chrono::seconds(10), [this] { rescue(); }));
  EXPECT_FALSE(was_opened());

  EXPECT_THAT(log_messages(G_LOG_LEVEL_WARNING),
              ElementsAre("Failed to read conf file; error Not a regular file\n"));
  EXPECT_TRUE(still_in_place());
  // The lock was released: with the file back, the next change is written.
  unlink(conf_path);
  write_file(conf_path, before);
  g_object_set(host.channels[0], "source", "hdmi", nullptr);
  EXPECT_EQ(conf_value("Audio.A0", "Source"), "hdmi");
  EXPECT_EQ(prompts_since_start(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FileKindTest,
                         ::testing::Values(KindCase{ "fifo", Kind::fifo },
                                           KindCase{ "fifo_through_link", Kind::fifo_through_link },
                                           KindCase{ "socket", Kind::socket },
                                           KindCase{ "device", Kind::device }),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
