// Control of the file-system fault shim (libfault-shim.so), which a test
// binary runs under with LD_PRELOAD: it makes one kind of call fail with a
// chosen errno for files whose path starts with a given prefix, and records
// the flushes and renames that reach the disk. It can also empty a file
// just before it is read, as an editor that rewrites it in place does, put
// a link in a file's place just before it is opened, and refuse to start a
// thread.
#pragma once

#include <string>
#include <vector>

enum class FaultCall {
  write,
  fsync,
  rename,
  read_after_emptying,
  thread_start,
  open_after_replacing,
  read_after_growing,
};

// Whether the shim is loaded into this process.
bool fault_shim_loaded();
// Makes every @call on a path starting with @path_prefix (or, with
// @whole_path, on that path only) fail with @error until disarmed. For
// rename, the path is the destination. For read_after_emptying, the file is
// emptied before the first read of it and the shim disarms; @error is unused.
// For read_after_growing, likewise, but the file grows to 66 MiB (a hole
// after what it held), past the largest file the plug-in reads.
// For thread_start, the next pthread_create() fails with @error, whatever
// @path_prefix, and the shim disarms. For open_after_replacing, "<path>.next"
// is renamed over the file at @path, with @whole_path, just before its
// first open for reading, and the shim disarms.
void fault_shim_arm(FaultCall call, int error, const char *path_prefix, bool whole_path = false);
void fault_shim_disarm();

// How a replacement may be refused its unnamed temporary file, whatever
// the path, apart from any armed call: its O_TMPFILE open, any link of a
// file, or only a link by descriptor (AT_EMPTY_PATH, refused with ENOENT
// to a process without CAP_DAC_READ_SEARCH). Until disarmed.
enum class FaultRefusal {
  unnamed_open,
  link,
  link_by_descriptor
};
void fault_shim_refuse(FaultRefusal what, int error);

// Starts recording every flush (fsync, fdatasync) and rename this process
// makes, with their paths.
void fault_shim_start_recording();
// Stops recording and returns what was recorded, in order: "fsync PATH",
// "link FROM TO" and "rename FROM TO"; an unnamed file is "DIR/(unnamed)".
std::vector<std::string> fault_shim_stop_recording();
