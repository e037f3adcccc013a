// A host that does nothing but change properties, as fast as it can, for
// the crash test to kill at points it takes from the host's own progress.
//
//   crash-writer CONF BASE
//
// Its two channels and one device start with channel 1's "nbr-of-channels"
// and device 0's "sample-rate" at BASE. It starts the plug-in on CONF, then
// sets the two in turn to BASE + 1, BASE + 1, BASE + 2, BASE + 2, ... So
// every file it can leave behind holds NbrOfChannels of Audio.A0 equal to
// SampleRate of AudioSource.A0, or one more, with every other key as
// start-up wrote it. It reports its progress on file descriptor 3, a byte
// each: 'i' as start-up begins, 'r' once it returned, '.' once a change
// returned.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include "host_objects.h"
#include "plugin.h"

namespace {

constexpr int PROGRESS_FD = 3;

void report(char event)
{
  while (write(PROGRESS_FD, &event, 1) != 1) {
    if (errno != EINTR) {
      perror("crash-writer: reporting progress on fd 3");
      _exit(2);
    }
  }
}

}  // namespace

int main(int argc, char **argv)
{
  if (argc != 3) {
    fprintf(stderr, "usage: crash-writer CONF BASE (progress goes to fd 3)\n");
    return 2;
  }
  const int base = atoi(argv[2]);
  FakeHost host({ fake_channel_new(1, TRUE, base, "mic"), fake_channel_new(2, FALSE, 1, "line") },
                { fake_device_new(0, "aac", 2, base, 128000) });
  report('i');
  plugin_init(host.object, argv[1], nullptr);
  report('r');
  for (int i = base + 1;; i++) {
    g_object_set(host.channels[0], "nbr-of-channels", i, nullptr);
    report('.');
    g_object_set(host.devices[0], "sample-rate", i, nullptr);
    report('.');
  }
}
