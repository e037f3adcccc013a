// The file's shape: group names, the keys written, how the file is read
// and how it is replaced, also behind links or with something else at its
// path.
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include "plugin_fixture.h"

namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using ConfTest = PluginTest;

struct GroupCase {
  const char *name;
  GType type;          // class of the one object
  bool is_channel;
  int number;          // its "id" or "index", when the class has one
  const char *groups;  // the groups of the created file
};

void PrintTo(const GroupCase &c, std::ostream *os) { *os << c.name; }

GType channel_with_string_id()
{
  return fake_class("ChannelWithStringId", { { "id", G_TYPE_STRING },
                                             { "enabled", G_TYPE_BOOLEAN } });
}

GType channel_without_id()
{
  return fake_class("ChannelWithoutId", { { "enabled", G_TYPE_BOOLEAN } });
}

GType device_without_index()
{
  return fake_class("DeviceWithoutIndex", { { "bit-rate", G_TYPE_INT } });
}

class GroupNameTest : public ConfTest, public ::testing::WithParamInterface<GroupCase> {};

TEST_P(GroupNameTest, NamesTheGroupFromIdOrIndex)
{
  const GroupCase &c = GetParam();
  GObject *object = G_OBJECT(g_object_new(c.type, nullptr));
  const char *number_property = c.is_channel ? "id" : "index";
  GParamSpec *pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(object), number_property);
  if (pspec != nullptr && pspec->value_type == G_TYPE_INT)
    g_object_set(object, number_property, c.number, nullptr);
  FakeHost host = c.is_channel ? FakeHost({ object }, {}) : FakeHost({}, { object });

  start_plugin(host);

  EXPECT_EQ(conf_groups(), c.groups);
}

INSTANTIATE_TEST_SUITE_P(
    Objects, GroupNameTest,
    ::testing::Values(
        GroupCase{ "channel_id_1", fake_channel_type(), true, 1, "Audio Audio.A0" },
        GroupCase{ "channel_id_3", fake_channel_type(), true, 3, "Audio Audio.A2" },
        GroupCase{ "channel_id_0", fake_channel_type(), true, 0, "Audio Audio.A-1" },
        GroupCase{ "channel_id_min", fake_channel_type(), true, G_MININT,
                   "Audio Audio.A-2147483649" },
        GroupCase{ "channel_without_id", channel_without_id(), true, 0, "Audio Audio.A-2" },
        GroupCase{ "channel_with_string_id", channel_with_string_id(), true, 0,
                   "Audio Audio.A-2" },
        GroupCase{ "device_index_0", fake_device_type(), false, 0, "Audio AudioSource.A0" },
        GroupCase{ "device_index_7", fake_device_type(), false, 7, "Audio AudioSource.A7" },
        GroupCase{ "device_without_index", device_without_index(), false, 0,
                   "Audio AudioSource.A-1" }),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ConfTest, CreatedFileHoldsEveryMappedKey)
{
  FakeHost host = two_channels_one_device();

  start_plugin(host);

  // Both kinds have "NbrOfChannels"; each lives in its own group.
  EXPECT_EQ(read_conf(), TWO_CHANNELS_ONE_DEVICE);
}

TEST_F(ConfTest, StringsAreEscapedAsKeyFilesDo)
{
  const char *source = " lead\tand\nnewline\\ ";
  FakeHost host({ fake_channel_new(1, TRUE, 2, source) }, {});

  start_plugin(host);

  EXPECT_EQ(conf_value("Audio.A0", "Source"), "\\slead\tand\\nnewline\\\\ ");
  g_autoptr(GKeyFile) key_file = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(key_file, conf_path, G_KEY_FILE_NONE, nullptr));
  g_autofree char *read_back = g_key_file_get_string(key_file, "Audio.A0", "Source", nullptr);
  EXPECT_STREQ(read_back, source);
}

struct UmaskCase {
  mode_t umask;
  mode_t mode;
};

void PrintTo(const UmaskCase &c, std::ostream *os) { *os << "umask " << std::oct << c.umask; }

class CreatedModeTest : public ConfTest, public ::testing::WithParamInterface<UmaskCase> {};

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

class ReplacedModeTest : public ConfTest, public ::testing::WithParamInterface<ReplacedModeCase> {};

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

TEST_F(ConfTest, RewriteKeepsForeignGroupsAndKeysButDropsComments)
{
  write_conf("# written by hand\n"
             "[Audio]\n"
             "NbrOfConfigs=1\n"
             "LogLevel=3\n"
             "\n"
             "[Audio.A0]\n"
             "# the microphone\n"
             "Enabled=false\n"
             "NbrOfChannels=2\n"
             "Source=mic\n"
             "Gain=7\n"
             "\n"
             "[Network]\n"
             "Port=4000\n");
  chmod(conf_path, 0600);
  FakeHost host({ fake_channel_new(1, TRUE, 2, "mic") }, {});

  start_plugin(host);

  EXPECT_EQ(read_conf(),
            "[Audio]\n"
            "NbrOfConfigs=1\n"
            "LogLevel=3\n"
            "\n"
            "[Audio.A0]\n"
            "Enabled=true\n"
            "NbrOfChannels=2\n"
            "Source=mic\n"
            "Gain=7\n"
            "\n"
            "[Network]\n"
            "Port=4000\n");
  struct stat st {};
  ASSERT_EQ(stat(conf_path, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~0022u);
}

TEST_F(ConfTest, FailedReplacementIsWarnedAndTheDaemonStillPrompted)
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

// A file larger than what is read in one piece: its end must be read too,
// through /proc as usual, and also where there is no /proc.
class LargeFileTest : public ConfTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LargeFileTest, IsReadToTheEnd)
{
  const bool without_proc = GetParam();
  if (without_proc && geteuid() != 0)
    GTEST_SKIP() << "hiding /proc needs root (a mount namespace)";
  std::vector<GObject *> channels;
  for (int id = 1; id <= 150; id++)
    channels.push_back(fake_channel_new(id, TRUE, 2, "microphone"));
  FakeHost host(channels, {});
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

  g_object_set(host.channels[149], "source", "usb", nullptr);

  if (without_proc)
    umount2("/proc", MNT_DETACH);
  EXPECT_THAT(log_messages(G_LOG_LEVEL_WARNING), IsEmpty());
  EXPECT_EQ(conf_value("Audio.A149", "Source"), "usb");
  EXPECT_EQ(conf_value("Zzz", "Last"), "kept");
}

INSTANTIATE_TEST_SUITE_P(Reads, LargeFileTest, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "without_proc" : "with_proc"; });

// The file behind symbolic links: the layout of a device whose /etc is
// read-only, with audiod.conf a link into a writable partition.
class LinkTest : public ConfTest {
 protected:
  void SetUp() override
  {
    ConfTest::SetUp();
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
    ConfTest::TearDown();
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

// Files in @dir that look like the temporary files GLib makes beside a
// file it replaces (audiod.conf.XXXXXX).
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
        LinkCase{ "dangling_target_is_created", { { "etc/audiod.conf", "../data/audiod.conf" } },
                  "data/audiod.conf", false, false },
        LinkCase{ "directory_of_the_link_read_only",
                  { { "etc/audiod.conf", "../data/audiod.conf" } }, "data/audiod.conf", true, true }),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(LinkTest, LinkOfAnotherUserIsNotFollowed)
{
  if (geteuid() != 0)
    GTEST_SKIP() << "making a link owned by another user needs root";
  const std::string target = data + "/audiod.conf";
  write_file(target, TWO_CHANNELS_ONE_DEVICE);
  ASSERT_EQ(symlink("../data/audiod.conf", conf_path), 0);
  ASSERT_EQ(lchown(conf_path, 12345, 12345), 0);
  FakeHost host = two_channels_one_device();
  start_with_daemon(host, 0);

  g_object_set(host.channels[0], "source", "usb", nullptr);

  EXPECT_THAT(log_messages(G_LOG_LEVEL_WARNING),
              ElementsAre(std::string("Failed to set contents full, with error Refusing to follow "
                                      "the link “") +
                          conf_path + "”: it is owned by uid 12345, neither root nor this "
                                      "process's uid 0\n"));
  EXPECT_EQ(read_file(target), TWO_CHANNELS_ONE_DEVICE);
  struct stat st {};
  ASSERT_EQ(lstat(conf_path, &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(prompts_since_start(), 0u);
}

struct LinkLimitCase {
  const char *name;
  int chain;  // links in a row before the file; 0: two links that point at each other
  bool followed;
};

void PrintTo(const LinkLimitCase &c, std::ostream *os) { *os << c.name; }

class LinkLimitTest : public LinkTest, public ::testing::WithParamInterface<LinkLimitCase> {};

// The path turns into links between the change's read of the file, which
// the kernel's own limit would fail, and its write: the write follows no
// more links than the kernel would.
TEST_P(LinkLimitTest, AtMostFortyLinksAreFollowed)
{
  const LinkLimitCase &c = GetParam();
  const std::string target = data + "/audiod.conf";
  write_file(conf_path, TWO_CHANNELS_ONE_DEVICE);
  FakeHost host = two_channels_one_device();
  start_with_daemon(host, 0);
  bool made = false;
  fake_object_on_read(host.channels[0], [&](const char *property) {
    if (made || !g_str_equal(property, "source"))
      return;
    made = true;
    unlink(conf_path);
    if (c.chain == 0) {
      symlink("other.conf", conf_path);
      symlink("audiod.conf", (etc + "/other.conf").c_str());
      return;
    }
    write_file(target, TWO_CHANNELS_ONE_DEVICE);
    for (int i = 1; i <= c.chain; i++) {
      const std::string link = i == 1 ? std::string(conf_path) : etc + "/link" + std::to_string(i);
      const std::string next = i == c.chain ? target : etc + "/link" + std::to_string(i + 1);
      symlink(next.c_str(), link.c_str());
    }
  });

  g_object_set(host.channels[0], "source", "usb", nullptr);

  if (c.followed) {
    EXPECT_THAT(log_messages(G_LOG_LEVEL_WARNING), IsEmpty());
    EXPECT_EQ(conf_value("Audio.A0", "Source"), "usb");
    EXPECT_EQ(prompts_since_start(), 1u);
  } else {
    EXPECT_THAT(log_messages(G_LOG_LEVEL_WARNING),
                ElementsAre(std::string("Failed to set contents full, with error Cannot follow the "
                                        "links from “") +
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
enum class Kind { fifo, fifo_through_link, socket, device };

struct KindCase {
  const char *name;
  Kind kind;
};

void PrintTo(const KindCase &c, std::ostream *os) { *os << c.name; }

class FileKindTest : public ConfTest, public ::testing::WithParamInterface<KindCase> {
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
    ConfTest::TearDown();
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

} // namespace
