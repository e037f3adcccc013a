// The scene most tests start from: a temporary directory holding the
// configuration file, a private system bus, a stub daemon that is not yet
// running, and every log message recorded.
#pragma once

#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "host_objects.h"
#include "log_capture.h"
#include "private_bus.h"
#include "stub_daemon.h"
#include "wait.h"

// What tells one version of a file from the next: a rewrite replaces the
// inode, an edit in place changes the modification time.
struct FileStamp {
  bool exists;
  ino_t inode;
  timespec mtime;
  bool operator==(const FileStamp &other) const;
};
FileStamp file_stamp(const std::string &path);

// A host of @n channels with ids from 1, and no device: 150 of them make a
// file larger than what the plug-in reads into the stack.
FakeHost channels_host(int n);
constexpr int LARGE_FILE_CHANNELS = 150;

// Two channels and one device, and the file that mirrors them exactly.
FakeHost two_channels_one_device();
extern const char TWO_CHANNELS_ONE_DEVICE[];

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &contents);

// The message GLib gives for failing to load @path as a key file now, as
// the plug-in's messages embed it ("" when it loads).
std::string load_error(const std::string &path);

// Makes file permissions bind this process even when it runs as root, by
// dropping the capabilities that override them from its effective set.
// FALSE when that could not be done.
bool obey_file_permissions();

// Every test runs in a process of its own, as ctest runs them: the plug-in's
// state is process-wide and never torn down, so SetUp() fails a second test
// in the same process.
class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // What the private bus is started with; a fixture may override it.
  virtual PrivateBusOptions bus_options() const { return {}; }
  // Where the test's directory is made (NULL: the usual temporary
  // directory); a fixture may override it.
  virtual const char *directory_root() const { return nullptr; }

  // Runs start-up against the configuration file of this test.
  gboolean start_plugin(const FakeHost &host);
  // Starts the stub daemon with @stub_args, then start-up, and waits until
  // the plug-in sees the daemon and the daemon has received start-up's
  // prompts (one when start-up writes the file); then clears the log.
  void start_with_daemon(const FakeHost &host, unsigned startup_prompts = 1,
                         const std::vector<std::string> &stub_args = {});
  // The prompts the daemon received since start_with_daemon() returned.
  // Stops the stub first, so that the count is exact.
  unsigned prompts_since_start();

  void write_conf(const std::string &contents) { write_file(conf_path, contents); }
  std::string read_conf() const { return read_file(conf_path); }
  // One key's value as the file stores it, or "<missing>".
  std::string conf_value(const char *group, const char *key) const;
  // The file's groups in order, joined with spaces.
  std::string conf_groups() const;

  // Makes the system bus unreachable for whatever connects to it next.
  void point_system_bus_at_nothing();

  // Whether the presence flag reaches @present while the main context runs.
  bool wait_presence(bool present);

  std::string dir;
  // Interned: the plug-in keeps the pointer for the life of the process.
  const char *conf_path = nullptr;
  PrivateBus bus;
  StubDaemon stub;

 private:
  unsigned startup_prompts_ = 0;
};
