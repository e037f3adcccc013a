// A fuzz target with no fault, built as the fuzzers are: whether the
// sanitizers' runtime works on this machine at all. Under qemu-user,
// LeakSanitizer cannot stop threads (it needs ptrace), and AddressSanitizer's
// unwinder can fail its own checks on 32-bit ARM: that is no fault of the
// code fuzzed, and scripts/fuzz tells it from one by this probe.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <glib.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  // What the fuzzers do: allocate in threads, through GLib too.
  std::thread worker([data, size] {
    g_autofree char *copy = static_cast<char *>(g_malloc(size + 1));
    memcpy(copy, data, size);
    copy[size] = '\0';
  });
  worker.join();
  void *block = malloc(64 + size);
  free(block);
  return 0;
}
