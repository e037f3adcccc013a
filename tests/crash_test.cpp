// Crash consistency: a host killed at any moment leaves a file that loads
// and holds a state the host had, never a half-written or mixed one, and
// every change that returned before the kill; and what temporary files it
// leaves, the next start-up removes once they are old.
#include <random>

#include <fcntl.h>
#include <glib-unix.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "plugin.h"
#include "plugin_fixture.h"

namespace {

// Where the configuration file is, always in a directory of its own: in the
// test's directory, or the root of a file system the test mounts (in a
// mount namespace of its own, which the writers it starts share).
enum class Where {
  test_directory,
  tmpfs,
  ext4
};

void PrintTo(Where where, std::ostream *os)
{
  *os << (where == Where::tmpfs ? "tmpfs" : where == Where::ext4 ? "ext4"
                                                                 : "test_directory");
}

class CrashTest : public PluginTest, public ::testing::WithParamInterface<Where> {
 protected:
  void SetUp() override
  {
    PluginTest::SetUp();
    mounted = dir + "/etc";
    ASSERT_EQ(mkdir(mounted.c_str(), 0755), 0);
    conf_path = g_intern_string((mounted + "/audiod.conf").c_str());
    if (GetParam() == Where::test_directory)
      return;
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0)
      GTEST_SKIP() << "mounting a file system for the test needs a mount namespace (CAP_SYS_ADMIN): "
                   << g_strerror(errno);
    if (GetParam() == Where::tmpfs) {
      if (mount("tmpfs", mounted.c_str(), "tmpfs", 0, "size=16m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << g_strerror(errno);
    } else {
      const std::string image = dir + "/ext4.img";
      g_autofree char *output = nullptr;
      gint status = -1;
      const std::string command = "mkfs.ext4 -q -F " + image + " 32M && mount -o loop " + image +
                                  " " + mounted;
      const char *argv[] = { "/bin/sh", "-c", command.c_str(), nullptr };
      if (!g_spawn_sync(nullptr, const_cast<char **>(argv), nullptr, G_SPAWN_STDERR_TO_DEV_NULL,
                        nullptr, nullptr, &output, nullptr, &status, nullptr) ||
          !g_spawn_check_exit_status(status, nullptr))
        GTEST_SKIP() << "cannot make and mount an ext4 image here (mkfs.ext4 and a loop device "
                        "are needed)";
    }
    is_mounted = true;
  }

  void TearDown() override
  {
    if (is_mounted)
      umount2(mounted.c_str(), MNT_DETACH);
    PluginTest::TearDown();
  }

  // The directory the file is in.
  std::string file_directory() const { return mounted; }

  std::string mounted;
  bool is_mounted = false;
};

// What start-up writes for the crash writer's objects, with the two changing
// values at 0.
constexpr char INITIAL[] =
    "[Audio]\nNbrOfConfigs=2\n\n"
    "[Audio.A0]\nEnabled=true\nNbrOfChannels=0\nSource=mic\n\n"
    "[Audio.A1]\nEnabled=false\nNbrOfChannels=1\nSource=line\n\n"
    "[AudioSource.A0]\nAudioEncoding=aac\nNbrOfChannels=2\nSampleRate=0\nBitRate=128000\n";

// The two changing values of the file at @path, or what is wrong with it:
// a file that does not load, a mix of two states, or any other key not as
// start-up wrote it.
std::string check_state(const char *path, int *channels, int *rate)
{
  g_autoptr(GKeyFile) file = g_key_file_new();
  g_autoptr(GError) error = nullptr;
  if (!g_key_file_load_from_file(file, path, G_KEY_FILE_NONE, &error))
    return std::string("does not load: ") + error->message;
  g_autoptr(GKeyFile) expected = g_key_file_new();
  g_key_file_load_from_data(expected, INITIAL, -1, G_KEY_FILE_NONE, nullptr);
  *channels = g_key_file_get_integer(file, "Audio.A0", "NbrOfChannels", nullptr);
  *rate = g_key_file_get_integer(file, "AudioSource.A0", "SampleRate", nullptr);
  if (*channels != *rate && *channels != *rate + 1)
    return "mixed state: NbrOfChannels " + std::to_string(*channels) + ", SampleRate " +
           std::to_string(*rate);
  g_key_file_set_integer(expected, "Audio.A0", "NbrOfChannels", *channels);
  g_key_file_set_integer(expected, "AudioSource.A0", "SampleRate", *rate);
  g_autofree char *want = g_key_file_to_data(expected, nullptr, nullptr);
  g_autofree char *have = g_key_file_to_data(file, nullptr, nullptr);
  if (g_strcmp0(want, have) != 0)
    return std::string("unexpected content:\n") + have;
  return {};
}

// The files in @dir besides the configuration file (and an ext4 file
// system's lost+found), and with @age_by, their modification times set
// that many seconds back.
std::vector<std::string> files_besides_the_file(const std::string &dir, int age_by = 0)
{
  std::vector<std::string> names;
  g_autoptr(GDir) handle = g_dir_open(dir.c_str(), 0, nullptr);
  for (const char *name; handle != nullptr && (name = g_dir_read_name(handle)) != nullptr;) {
    if (g_str_equal(name, "audiod.conf") || g_str_equal(name, "lost+found"))
      continue;
    names.emplace_back(name);
    const timespec aged[2] = { { time(nullptr) - age_by, 0 }, { time(nullptr) - age_by, 0 } };
    if (age_by > 0)
      utimensat(AT_FDCWD, (dir + "/" + name).c_str(), aged, AT_SYMLINK_NOFOLLOW);
  }
  return names;
}

// What the crash writer reported on its progress pipe (see crash_writer.cpp).
struct Progress {
  bool started = false;   // start-up had begun ('i')
  bool returned = false;  // start-up had returned ('r')
  int changes = 0;        // changes that had returned ('.')
  bool ended = false;     // the pipe was closed: the writer is gone

  // Reads what the writer reported so far, without blocking.
  void read_from(int fd)
  {
    char buffer[256];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
      for (ssize_t i = 0; i < n; i++) {
        started |= buffer[i] == 'i';
        returned |= buffer[i] == 'r';
        changes += buffer[i] == '.' ? 1 : 0;
      }
    }
    ended |= n == 0;
  }
};

// Where a run is killed: at a point of the writer's own progress, or at
// the first write to the directory that follows one (a write in flight).
struct KillPoint {
  enum When {
    WITHIN_START_UP,
    START_UP_WRITING,
    AFTER_START_UP,
    AFTER_CHANGES,
    CHANGE_WRITING
  };
  When when;
  int changes;  // for AFTER_CHANGES and CHANGE_WRITING

  bool follows_a_write() const { return when == START_UP_WRITING || when == CHANGE_WRITING; }
  bool progress_reached(const Progress &p) const
  {
    switch (when) {
    case WITHIN_START_UP:
    case START_UP_WRITING: return p.started;
    case AFTER_START_UP: return p.returned;
    case AFTER_CHANGES:
    case CHANGE_WRITING: return p.changes >= changes;
    }
    return false;
  }
};

// Whether anything was written to the watched directory since the last call.
bool drain_writes(int inotify_fd)
{
  alignas(inotify_event) char buffer[4096];
  bool any = false;
  while (read(inotify_fd, buffer, sizeof buffer) > 0)
    any = true;
  return any;
}

// Each run's writer starts its two values at a base of its own, so that a
// file tells which run wrote it, and the bases alternate between short and
// long numbers, so that every start-up rewrites the last run's file with
// one of another length. The writer is killed at the run's kill point.
// Every file left behind must hold a state of the host: after start-up
// returned, one of this run's with every change it reported, and at most
// the one change in flight more.
TEST_P(CrashTest, KilledHostLeavesACompleteState)
{
  const std::string file_dir = file_directory();
  constexpr int KILLS = 200;
  write_conf(INITIAL);
  std::mt19937 random(20261222);
  std::uniform_int_distribution<int> changes(1, 40);
  const int inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(inotify_fd, 0) << g_strerror(errno);
  ASSERT_GE(inotify_add_watch(inotify_fd, file_dir.c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO), 0)
      << g_strerror(errno);
  int last_channels = 0, last_rate = 0;
  int killed_in_start_up = 0, start_up_had_written = 0, killed_among_changes = 0, changes_made = 0;

  for (int kill = 0; kill < KILLS; kill++) {
    SCOPED_TRACE("kill " + std::to_string(kill + 1));
    const int base = (kill + 1) * (kill % 2 == 0 ? 1000 : 10000000);
    static constexpr KillPoint::When WHEN[] = {
      KillPoint::WITHIN_START_UP,
      KillPoint::START_UP_WRITING,
      KillPoint::AFTER_START_UP,
      KillPoint::AFTER_CHANGES,
      KillPoint::CHANGE_WRITING,
      KillPoint::CHANGE_WRITING,
    };
    const KillPoint point{ WHEN[kill % G_N_ELEMENTS(WHEN)], changes(random) };

    int progress_pipe[2];
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(g_unix_open_pipe(progress_pipe, FD_CLOEXEC, &error)) << error->message;
    ASSERT_TRUE(g_unix_set_fd_nonblocking(progress_pipe[0], TRUE, &error)) << error->message;
    g_autoptr(GSubprocessLauncher) launcher = child_launcher_new(G_SUBPROCESS_FLAGS_NONE);
    g_subprocess_launcher_take_fd(launcher, progress_pipe[1], 3);
    const std::string base_text = std::to_string(base);
    drain_writes(inotify_fd);
    g_autoptr(GSubprocess) writer = g_subprocess_launcher_spawn(
        launcher, &error, CRASH_WRITER_PATH, conf_path, base_text.c_str(), nullptr);
    ASSERT_NE(writer, nullptr) << error->message;
    // The launcher holds the pipe's writing end until it goes.
    g_clear_object(&launcher);

    Progress progress;
    bool armed = false, reached = false;
    // A writer that reports progress but never writes must not hold the
    // test for good.
    const gint64 give_up = scaled_deadline();
    while (!reached && g_get_monotonic_time() < give_up &&
           wait_readable({ progress_pipe[0], inotify_fd })) {
      progress.read_from(progress_pipe[0]);
      const bool wrote = drain_writes(inotify_fd);
      if (progress.ended)
        break;
      if (armed)
        reached = wrote;
      else if (point.progress_reached(progress))
        armed = true, reached = !point.follows_a_write();
    }
    g_subprocess_force_exit(writer);
    ASSERT_TRUE(g_subprocess_wait(writer, nullptr, &error));
    // What it reported before it died counts too.
    progress.read_from(progress_pipe[0]);
    close(progress_pipe[0]);
    ASSERT_TRUE(reached) << "the writer did not reach its kill point: reported " << progress.changes
                         << " change(s), start-up begun " << progress.started << ", returned "
                         << progress.returned << (armed ? ", and no write followed" : "");
    ASSERT_TRUE(g_subprocess_get_if_signaled(writer)) << "the writer ended by itself";

    int channels = 0, rate = 0;
    const std::string problem = check_state(conf_path, &channels, &rate);
    ASSERT_EQ(problem, "");
    if (!progress.returned) {
      // Killed within start-up: the last run's file, or start-up's.
      killed_in_start_up++;
      const bool last_runs = channels == last_channels && rate == last_rate;
      start_up_had_written += last_runs ? 0 : 1;
      EXPECT_TRUE(last_runs || (channels == base && rate == base))
          << "NbrOfChannels " << channels << ", SampleRate " << rate << ", base " << base;
    } else {
      const long in_file = (static_cast<long>(channels) - base) + (static_cast<long>(rate) - base);
      EXPECT_GE(rate, base) << "start-up returned, but the file is an older run's";
      EXPECT_GE(in_file, progress.changes) << "a change that returned is not in the file";
      EXPECT_LE(in_file, progress.changes + 1) << "the file holds changes that were never made";
      killed_among_changes += progress.changes > 0 ? 1 : 0;
      changes_made += progress.changes;
    }
    last_channels = channels;
    last_rate = rate;
  }
  close(inotify_fd);

  const unsigned left = static_cast<unsigned>(files_besides_the_file(file_dir, 3600).size());
  RecordProperty("killed_in_start_up", killed_in_start_up);
  RecordProperty("killed_among_changes", killed_among_changes);
  RecordProperty("temporary_files_left", static_cast<int>(left));
  printf("%d kills: %d within start-up (%d of them after its file was in place), %d among %d changes; "
         "%u temporary files left behind\n",
         KILLS, killed_in_start_up, start_up_had_written, killed_among_changes, changes_made, left);
  // A temporary file has a name only from its link to the rename, a few
  // calls; a kill lands there more often the slower the machine and the
  // file system the faster (22 of 200 on tmpfs on two cores), and most
  // kills that follow a write did when the file was named from its
  // creation (179 of 200).
  EXPECT_LE(left, static_cast<unsigned>(KILLS / 3))
      << "temporary files left behind: a temporary file has a name while it is written";

  // An hour later, as after a reboot, one start-up removes what was left.
  FakeHost host({ fake_channel_new(1, TRUE, 0, "mic"), fake_channel_new(2, FALSE, 1, "line") },
                { fake_device_new(0, "aac", 2, 0, 128000) });
  start_plugin(host);
  EXPECT_THAT(files_besides_the_file(file_dir), ::testing::IsEmpty());
  if (left > 0) {
    EXPECT_THAT(log_messages(G_LOG_LEVEL_DEBUG),
                ::testing::Contains("Removed leftover temporary files: " + std::to_string(left)));
  }
}

INSTANTIATE_TEST_SUITE_P(Places, CrashTest,
                         ::testing::Values(Where::test_directory, Where::tmpfs, Where::ext4),
                         [](const auto &info) {
                           return info.param == Where::tmpfs  ? "tmpfs"
                                  : info.param == Where::ext4 ? "ext4"
                                                              : "test_directory";
                         });

}  // namespace
