// Crash consistency: a host killed at any moment leaves a file that loads
// and holds a state the host had, never a half-written or mixed one.
#include <csignal>
#include <random>

#include "plugin_fixture.h"

namespace {

using CrashTest = PluginTest;

// What start-up writes for the crash writer's objects, with the two changing
// values at 0.
constexpr char INITIAL[] =
    "[Audio]\nNbrOfConfigs=2\n\n"
    "[Audio.A0]\nEnabled=true\nNbrOfChannels=0\nSource=mic\n\n"
    "[Audio.A1]\nEnabled=false\nNbrOfChannels=1\nSource=line\n\n"
    "[AudioSource.A0]\nAudioEncoding=aac\nNbrOfChannels=2\nSampleRate=0\nBitRate=128000\n";

// Empty when @path holds a state the writer had, else what is wrong.
std::string check_state(const char *path, int *progress)
{
  g_autoptr(GKeyFile) file = g_key_file_new();
  g_autoptr(GError) error = nullptr;
  if (!g_key_file_load_from_file(file, path, G_KEY_FILE_NONE, &error))
    return std::string("does not load: ") + error->message;
  g_autoptr(GKeyFile) expected = g_key_file_new();
  g_key_file_load_from_data(expected, INITIAL, -1, G_KEY_FILE_NONE, nullptr);
  const int channels = g_key_file_get_integer(file, "Audio.A0", "NbrOfChannels", nullptr);
  const int rate = g_key_file_get_integer(file, "AudioSource.A0", "SampleRate", nullptr);
  if (channels != rate && channels != rate + 1)
    return "mixed state: NbrOfChannels " + std::to_string(channels) + ", SampleRate " +
           std::to_string(rate);
  *progress = channels;
  // Apart from the two changing values, the file is what start-up wrote.
  g_key_file_set_integer(expected, "Audio.A0", "NbrOfChannels", channels);
  g_key_file_set_integer(expected, "AudioSource.A0", "SampleRate", rate);
  g_autofree char *want = g_key_file_to_data(expected, nullptr, nullptr);
  g_autofree char *have = g_key_file_to_data(file, nullptr, nullptr);
  if (g_strcmp0(want, have) != 0)
    return std::string("unexpected content:\n") + have;
  return {};
}

unsigned count_temporary_files(const std::string &dir)
{
  unsigned n = 0;
  g_autoptr(GDir) handle = g_dir_open(dir.c_str(), 0, nullptr);
  for (const char *name; (name = g_dir_read_name(handle)) != nullptr;)
    n += g_str_has_prefix(name, "audiod.conf.") ? 1 : 0;
  return n;
}

TEST_F(CrashTest, KilledHostLeavesACompleteState)
{
  constexpr int KILLS = 200;
  write_conf(INITIAL);
  std::mt19937 random(20261222);
  std::uniform_int_distribution<int> delay_us(0, 40000);
  int writes_seen = 0;
  int progressed_runs = 0;

  for (int kill = 0; kill < KILLS; kill++) {
    g_autoptr(GSubprocessLauncher) launcher = child_launcher_new(G_SUBPROCESS_FLAGS_NONE);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GSubprocess) writer =
        g_subprocess_launcher_spawn(launcher, &error, CRASH_WRITER_PATH, conf_path, nullptr);
    ASSERT_NE(writer, nullptr) << error->message;
    // The moment of the kill is what is random here, not a wait for anything.
    g_usleep(delay_us(random));
    g_subprocess_force_exit(writer);
    ASSERT_TRUE(g_subprocess_wait(writer, nullptr, &error));
    ASSERT_TRUE(g_subprocess_get_if_signaled(writer));

    int progress = 0;
    const std::string problem = check_state(conf_path, &progress);
    ASSERT_EQ(problem, "") << "after kill " << kill + 1;
    writes_seen += progress;
    progressed_runs += progress > 0 ? 1 : 0;
  }

  // The kills fell during start-up and among the changes alike.
  EXPECT_GT(progressed_runs, KILLS / 4);
  EXPECT_LT(progressed_runs, KILLS);
  const unsigned left = count_temporary_files(dir);
  RecordProperty("temporary_files_left", static_cast<int>(left));
  RecordProperty("changes_reached", writes_seen);
  printf("%d kills: %d of them after the first change, %u temporary files left behind\n", KILLS,
         progressed_runs, left);
}

} // namespace
