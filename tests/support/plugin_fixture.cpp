// The common test scene.
#include "plugin_fixture.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "dbusclient.h"
#include "plugin.h"

// Builds the scene that plug-in tests run in and reads back what they leave behind. SetUp() makes
// the directory, settles the configuration path and starts the bus; a test then calls
// start_plugin(), or start_with_daemon() to have the stub running first. The latter notes the
// number of start-up prompts, which prompts_since_start() later subtracts. TearDown() stops the
// stub before the bus, removes the directory and checks the captured log. File stamps are equal
// only if existence, inode and modification time to the nanosecond all agree.
bool FileStamp::operator==(const FileStamp &other) const
{
  return exists == other.exists && inode == other.inode &&
         mtime.tv_sec == other.mtime.tv_sec && mtime.tv_nsec == other.mtime.tv_nsec;
}

FileStamp file_stamp(const std::string &path)
{
  struct stat st {};
  // Any stat() failure gives the same zeroed stamp, so two stamps of an absent file compare equal.
  // Links are followed: the stamp is the target's.
  if (stat(path.c_str(), &st) != 0)
    return { false, 0, {} };
  return { true, st.st_ino, st.st_mtim };
}

FakeHost channels_host(int n)
{
  std::vector<GObject *> channels;
  for (int id = 1; id <= n; id++)
    channels.push_back(fake_channel_new(id, TRUE, 2, "microphone"));
  return FakeHost(channels, {});
}

FakeHost two_channels_one_device()
{
  return FakeHost({ fake_channel_new(1, TRUE, 2, "mic"), fake_channel_new(2, FALSE, 1, "line") },
                  { fake_device_new(0, "aac", 2, 48000, 128000) });
}

// Groups count from 0 while channel ids count from 1: channel 1 (enabled, 2, mic) is [Audio.A0]
// and channel 2 (disabled, 1, line) is [Audio.A1]. NbrOfConfigs counts the two channels.
const char TWO_CHANNELS_ONE_DEVICE[] =
    "[Audio]\n"
    "NbrOfConfigs=2\n"
    "\n"
    "[Audio.A0]\n"
    "Enabled=true\n"
    "NbrOfChannels=2\n"
    "Source=mic\n"
    "\n"
    "[Audio.A1]\n"
    "Enabled=false\n"
    "NbrOfChannels=1\n"
    "Source=line\n"
    "\n"
    "[AudioSource.A0]\n"
    "AudioEncoding=aac\n"
    "NbrOfChannels=2\n"
    "SampleRate=48000\n"
    "BitRate=128000\n";

std::string read_file(const std::string &path)
{
  // A file that cannot be opened gives an empty string, just as an empty file does.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string &path, const std::string &contents)
{
  // The temporary stream closes at the end of the statement, so the text is written out before the
  // function returns. An existing file is truncated in place and keeps its inode.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

std::string load_error(const std::string &path)
{
  g_autoptr(GKeyFile) key_file = g_key_file_new();
  g_autoptr(GError) error = nullptr;
  if (g_key_file_load_from_file(key_file, path.c_str(), G_KEY_FILE_NONE, &error))
    return {};
  return error->message;
}

bool obey_file_permissions()
{
  // Pid 0 selects the calling thread. Linux keeps capabilities per thread, so threads already
  // running keep theirs, while later ones inherit the reduced set.
  __user_cap_header_struct header{ _LINUX_CAPABILITY_VERSION_3, 0 };
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0)
    return false;
  // The two capabilities are numbers 1 and 2, so the mask is 2 | 4 = 6 and lies wholly in data[0],
  // which holds capabilities 0 to 31.
  const unsigned overrides = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
  data[0].effective &= ~overrides;
  return syscall(SYS_capset, &header, data) == 0;
}

void PluginTest::SetUp()
{
  static int tests_run = 0;
  ASSERT_EQ(tests_run++, 0)
      << "The plug-in's state lasts as long as the process, so each test needs a process of "
         "its own: run the tests through ctest, or one at a time with --gtest_filter.";
  log_capture_install();
  // A fixed umask makes file modes independent of the caller's shell: a file created with 0666
  // gets 0644.
  umask(022);
  g_autoptr(GError) error = nullptr;
  g_autofree char *tmp = nullptr;
  if (directory_root() == nullptr) {
    tmp = g_dir_make_tmp("audiod-test-XXXXXX", &error);
    ASSERT_NE(tmp, nullptr) << error->message;
  } else {
    tmp = g_build_filename(directory_root(), "audiod-test-XXXXXX", nullptr);
    // g_mkdtemp() replaces the X's in tmp itself, so tmp holds the final name in both branches.
    ASSERT_NE(g_mkdtemp(tmp), nullptr) << g_strerror(errno);
  }
  dir = tmp;
  conf_path = g_intern_string((dir + "/audiod.conf").c_str());
  ASSERT_TRUE(bus.start(dir, bus_options()));
}

void PluginTest::TearDown()
{
  stub.stop();
  bus.stop();
  std::error_code ignored;
  // A test may have taken away its directory's permissions, and without them the removal below
  // could not list or empty it. Errors go to a variable nobody reads, so a failed clean-up does
  // not fail the test.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(dir, ignored);

  // GLib's own warnings and criticals mean the plug-in misused an API.
  for (const LogRecord &record : log_capture_records()) {
    // Criticals and errors fail the test whatever their domain. Warnings do so only with a domain,
    // because the plug-in's own warnings can be what a test provokes.
    EXPECT_FALSE(record.level == G_LOG_LEVEL_CRITICAL || record.level == G_LOG_LEVEL_ERROR)
        << record.domain << ": " << record.message;
    EXPECT_FALSE(record.has_domain && record.level == G_LOG_LEVEL_WARNING)
        << record.domain << ": " << record.message;
  }
}

gboolean PluginTest::start_plugin(const FakeHost &host)
{
  return plugin_init(host.object, conf_path, nullptr);
}

void PluginTest::start_with_daemon(const FakeHost &host, unsigned startup_prompts,
                                   const std::vector<std::string> &stub_args)
{
  // The stub must own its name before the plug-in starts. Its start() also resets the call count,
  // so the wait below counts start-up prompts alone. A failed ASSERT leaves only this function,
  // not the calling test.
  ASSERT_TRUE(stub.start(stub_args));
  ASSERT_TRUE(start_plugin(host));
  ASSERT_TRUE(wait_presence(true));
  ASSERT_TRUE(stub.wait_calls(startup_prompts));
  startup_prompts_ = startup_prompts;
  log_capture_clear();
}

unsigned PluginTest::prompts_since_start()
{
  stub.stop();
  // stop() keeps the count, which only the next start() resets. With one start-up prompt and three
  // calls in all, the result is 2.
  return stub.calls() - startup_prompts_;
}

std::string PluginTest::conf_value(const char *group, const char *key) const
{
  g_autoptr(GKeyFile) key_file = g_key_file_new();
  if (!g_key_file_load_from_file(key_file, conf_path, G_KEY_FILE_NONE, nullptr))
    return "<unreadable>";
  // This is the raw value, with escape sequences left undecoded. An absent group and an absent key
  // both end up as "<missing>".
  g_autofree char *value = g_key_file_get_value(key_file, group, key, nullptr);
  return value != nullptr ? value : "<missing>";
}

std::string PluginTest::conf_groups() const
{
  g_autoptr(GKeyFile) key_file = g_key_file_new();
  if (!g_key_file_load_from_file(key_file, conf_path, G_KEY_FILE_NONE, nullptr))
    return "<unreadable>";
  g_auto(GStrv) groups = g_key_file_get_groups(key_file, nullptr);
  // For TWO_CHANNELS_ONE_DEVICE this gives "Audio Audio.A0 Audio.A1 AudioSource.A0".
  g_autofree char *joined = g_strjoinv(" ", groups);
  return joined;
}

void PluginTest::point_system_bus_at_nothing()
{
  // Plain setenv(): GLib's wrapper complains once threads exist, and no
  // other thread reads the environment here.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir + "/no-bus-here").c_str(), 1);
}

bool PluginTest::wait_presence(bool present)
{
  return wait_until([present] { return bool(dbusclient_get_audiod_on_bus()) == present; });
}
