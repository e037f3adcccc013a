// A host that does nothing but change properties, as fast as it can, for
// the crash test to kill at random moments.
//
//   crash-writer CONF
//
// It starts the plug-in on CONF with two channels and one device, then
// sets channel 1's "nbr-of-channels" and device 0's "sample-rate" in turn
// to 1, 1, 2, 2, 3, 3, ... So every file it can leave behind holds
// NbrOfChannels of Audio.A0 equal to SampleRate of AudioSource.A0, or one
// more, with every other key as start-up wrote it.
#include <cstdio>

#include "host_objects.h"
#include "plugin.h"

int main(int argc, char **argv)
{
  if (argc != 2) {
    fprintf(stderr, "usage: crash-writer CONF\n");
    return 2;
  }
  FakeHost host({ fake_channel_new(1, TRUE, 0, "mic"), fake_channel_new(2, FALSE, 1, "line") },
                { fake_device_new(0, "aac", 2, 0, 128000) });
  plugin_init(host.object, argv[1], nullptr);
  for (int i = 1;; i++) {
    g_object_set(host.channels[0], "nbr-of-channels", i, nullptr);
    g_object_set(host.devices[0], "sample-rate", i, nullptr);
  }
}
