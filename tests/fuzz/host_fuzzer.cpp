// Start-up and the change handler against arbitrary hosts, judged by a model.
//
// The input (decoded with FuzzedDataProvider, so that it shrinks) builds a
// host and drives it:
// - channels and devices of classes whose "id"/"index" and mapped
//   properties each have any type (int, boolean, string, uint, double, or
//   missing) and any flag set (read-write, write-only, read-only,
//   construct-only, explicit notify); a class is registered once a shape,
//   lazily (GTypes stay for the process); one property of an object, or
//   none, has an unusual type or flags, so that a few hundred classes cover
//   every shape;
// - empty slots and non-objects among them, ids from a small pool so that
//   they collide, changed before, during and after start-up;
// - getters with side effects (slow, notifying the same or another
//   property, setting another property or id, opening a gate that a thread
//   waits on, taking the host lock that a setter holds, or, in a thread,
//   waiting for the main thread to open a gate), and a log writer
//   that sets or notifies likewise;
// - changes from the main thread and from up to MAX_THREADS threads, before,
//   during and after start-up, a second plugin_init() at any point (also
//   from a thread), and the file replaced between changes: any content,
//   empty, emptied, grown past 4 KiB or past the plug-in's bound of 64 MiB
//   (with a hole), a FIFO, or a link.
//
// The model. The run is cut into phases, each ending when the plug-in has
// nothing pending: every thread of the input has been joined (and so every
// setter has returned), and every main context that an entry point ran in
// has been iterated until each object's reference count is back where it
// was before start-up (a catch-up holds a reference to each object it
// watches until it is done; a notification that re-enters the handler is
// written once the outer run ends, in the setter's thread). Every
// notification is recorded, with the value and group the object had when
// it was emitted, and every group an "id" or "index" was stored for. An
// object is subscribed from its first start-up on: before it, changes
// reach no handler. At the end of a phase, for
// each key of a group (an object's group is "Audio.A<id - 1>" or
// "AudioSource.A<index>", -1 for an id that is not a readable int):
// - A property is mirrored when it is readable and exactly int, boolean or
//   string; one that is not (a write-only one included) is as if the
//   object did not have it: its key is never written.
// - If the file did not load (a FIFO, content GLib does not parse, more
//   than 64 MiB; or, for the change handler, empty or missing), nothing was
//   written: the file is byte-identical.
// - Otherwise the key holds one of: the final value of each subscribed
//   object of that group whose mirrored property was notified in the
//   phase; and, in a phase with a start-up, the value at the phase's start
//   of the last object in array order of that group (unless that one was
//   notified). So a later change to an earlier object of a shared group
//   wins over the later object, as the handler writes what changed last:
//   "the last object in array order" holds only for start-up. With
//   neither, the key holds what it held (a foreign key
//   keeps its value, as GLib carries it through its own format). An object
//   whose group changed in the phase adds every value it held (as a
//   notification read it, or as it was set: with threads setting at once, a
//   notification may read a later value than its set's) to every group it
//   had, and keeps what those keys held among the allowed values.
// - Start-up drops the whole content when it holds "Audio.A<channels>" or
//   "AudioSource.A<devices>", and sets "Audio"/"NbrOfConfigs" to the number
//   of channels. When an object had such a group in a phase with a start-up
//   after a first one or after changes, every key may have been dropped.
// - When nothing moved (no mirrored notification of a subscribed object,
//   and a start-up, if any, whose keys all held their values already), the
//   file is byte-identical.
// - With disk faults on in a phase (the fault shim preloaded, as
//   scripts/fuzz does), any write may have failed and left the file as it
//   was: each key may also hold what it held when the phase began, or any
//   value an object of its group held in the phase; and a file that is
//   byte-identical is accepted. No temporary file may be left beside it.
// The run must also return (a watchdog turns a hang into a crash, after
// AUDIOD_FUZZ_WATCHDOG seconds, 20 by default), leave no descriptor open,
// finalise every object of the input once it drops them, and make GLib
// report no critical. With AUDIOD_FUZZ_NO_WRITE_ONLY=1 no property is
// write-only, and with AUDIOD_FUZZ_NO_REENTRY=1 no getter or log writer
// notifies or sets a property inside a notification the fuzzer emitted (so
// inside the plug-in's handler; start-up's reads still may)
// (AUDIOD_FUZZ_NO_LOG_HOOK=1: no log writer
// does anything), with AUDIOD_FUZZ_NO_HUGE_FILE=1 no file grows past
// the bound: that lets the fuzzer look past those faults.
#include <fuzzer/FuzzedDataProvider.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib/gstdio.h>

#include "fault_shim.h"
#include "host_objects.h"
#include "plugin.h"

namespace {

constexpr int MAX_CHANNELS = 4;
constexpr int MAX_DEVICES = 3;
constexpr int MAX_THREADS = 3;
constexpr int MAX_GATES = 4;
constexpr int MAX_HOOKS = 3;
// GLib's quark table grows by blocks of 2048 and drops (leaks, on purpose)
// the block it outgrew; each class takes a quark: the classes stop short of
// that, with room for the quarks GLib makes later.
constexpr int QUARK_BLOCK = 2048;
constexpr int QUARK_ROOM = 200;
int max_classes = 0;
constexpr int MAX_STARTS = 3;
// The largest file the plug-in reads or writes.
constexpr gsize BOUND = gsize{ 64 } << 20;

[[noreturn]] void violated(const std::string &what)
{
  fprintf(stderr, "the host fuzzer's model was broken: %s\n", what.c_str());
  abort();
}

bool env_flag(const char *name)
{
  const char *value = getenv(name);
  return value != nullptr && *value != '\0' && strcmp(value, "0") != 0;
}

// AUDIOD_FUZZ_TRACE=1 prints what an input does, to read a crash's input.
bool tracing()
{
  static const bool on = env_flag("AUDIOD_FUZZ_TRACE");
  return on;
}

#define TRACE(...)                            \
  do {                                        \
    if (tracing())                            \
      fprintf(stderr, "trace: " __VA_ARGS__); \
  } while (0)

// ---------------------------------------------------------------------------
// Property shapes.

enum Type : uint8_t {
  T_INT,
  T_BOOL,
  T_STRING,
  T_UINT,
  T_DOUBLE,
  T_MISSING,
  N_TYPES
};
enum Mode : uint8_t {
  M_RW,
  M_WRITE_ONLY,
  M_READ_ONLY,
  M_CONSTRUCT_ONLY,
  M_EXPLICIT,
  N_MODES
};

struct Slot {
  uint8_t type;
  uint8_t mode;
};

constexpr int N_SLOTS = 5;  // 0: "id" or "index"; then the mapped ones

const char *const CHANNEL_NAMES[] = { "id", "enabled", "nbr-of-channels", "source" };
const char *const CHANNEL_KEYS[] = { nullptr, "Enabled", "NbrOfChannels", "Source" };
const char *const DEVICE_NAMES[] = { "index", "encoder-type", "nbr-of-channels", "sample-rate",
                                     "bit-rate" };
const char *const DEVICE_KEYS[] = { nullptr, "AudioEncoding", "NbrOfChannels", "SampleRate",
                                    "BitRate" };

struct Shape {
  bool device;
  Slot slots[N_SLOTS];
  int n_slots() const { return device ? 5 : 4; }
  const char *name(int i) const { return device ? DEVICE_NAMES[i] : CHANNEL_NAMES[i]; }
  const char *key(int i) const { return device ? DEVICE_KEYS[i] : CHANNEL_KEYS[i]; }
  bool has(int i) const { return i < n_slots() && slots[i].type != T_MISSING; }
  bool readable(int i) const { return has(i) && slots[i].mode != M_WRITE_ONLY; }
  // Whether the plug-in may mirror it (or, for slot 0, name the group by it).
  bool mirrored(int i) const
  {
    if (!readable(i))
      return false;
    if (i == 0)
      return slots[i].type == T_INT;
    return slots[i].type == T_INT || slots[i].type == T_BOOL || slots[i].type == T_STRING;
  }
};

GType gtype_of(uint8_t type)
{
  switch (type) {
  case T_INT: return G_TYPE_INT;
  case T_BOOL: return G_TYPE_BOOLEAN;
  case T_STRING: return G_TYPE_STRING;
  case T_UINT: return G_TYPE_UINT;
  default: return G_TYPE_DOUBLE;
  }
}

// Value pools, small so that values repeat and collide.
const int INT_POOL[] = { 0, 1, 2, -1, 6, 48000, G_MAXINT, G_MININT };
const char *const STRING_POOL[] = { nullptr, "", "mic", "a b\nc", "x=y", "\xc3\xbc", "[g]", " sp " };
const int ID_POOL[] = { 1, 2, 0, 3, -1, 4, G_MININT, 5 };

void pool_value(uint8_t type, int n, GValue *value)
{
  g_value_init(value, gtype_of(type));
  switch (type) {
  case T_INT: g_value_set_int(value, INT_POOL[n % 8]); break;
  case T_BOOL: g_value_set_boolean(value, n % 2); break;
  case T_STRING: g_value_set_string(value, STRING_POOL[n % 8]); break;
  case T_UINT: g_value_set_uint(value, static_cast<guint>(n % 8)); break;
  default: g_value_set_double(value, n % 8 + 0.5); break;
  }
}

// The model's notation of a value: "i:5", "b:1", "s:text", and "r:raw"
// for a key's text as the file holds it, "-" for a missing key.
std::string encode(const GValue *value)
{
  if (G_VALUE_HOLDS_INT(value))
    return "i:" + std::to_string(g_value_get_int(value));
  if (G_VALUE_HOLDS_BOOLEAN(value))
    return std::string("b:") + (g_value_get_boolean(value) ? "1" : "0");
  if (G_VALUE_HOLDS_STRING(value)) {
    const char *text = g_value_get_string(value);
    return std::string("s:") + (text != nullptr ? text : "");
  }
  return "?";
}

// ---------------------------------------------------------------------------
// The host's objects.

struct Hook {
  enum Action : uint8_t {
    NONE,
    SLOW,
    NOTIFY_SELF,
    NOTIFY_OTHER,
    SET_OTHER,
    SET_ID,
    OPEN_GATE,
    LOCK,
    N_ACTIONS
  };
  int owner = -1;    // the object whose getter runs it
  uint8_t slot = 0;  // the getter it runs in
  uint8_t action = NONE;
  uint8_t target = 0;  // object index
  uint8_t target_slot = 0;
  uint8_t value = 0;
  std::atomic<int> budget{ 0 };
};

struct FuzzObject {
  GObject parent;
  GValue values[N_SLOTS];
  std::mutex *lock;  // guards values
  int index;         // in the input's objects
};

struct FuzzObjectClass {
  GObjectClass parent;
  Shape shape;
  GParamSpec *pspecs[N_SLOTS];
};

struct Input;
Input *current;  // the input being run; its objects only exist meanwhile
std::thread::id main_thread;

FuzzObjectClass *class_of(gpointer object)
{
  return reinterpret_cast<FuzzObjectClass *>(G_OBJECT_GET_CLASS(object));
}

void run_getter_hooks(FuzzObject *self, int slot);

void fuzz_get_property(GObject *object, guint id, GValue *value, GParamSpec *)
{
  auto *self = reinterpret_cast<FuzzObject *>(object);
  run_getter_hooks(self, static_cast<int>(id) - 1);
  std::lock_guard<std::mutex> guard(*self->lock);
  g_value_copy(&self->values[id - 1], value);
}

bool store(FuzzObject *self, int slot, const GValue *value)
{
  std::lock_guard<std::mutex> guard(*self->lock);
  GValue *held = &self->values[slot];
  bool same = false;
  if (G_VALUE_HOLDS_STRING(held))
    same = g_strcmp0(g_value_get_string(held), g_value_get_string(value)) == 0;
  else if (G_VALUE_HOLDS_INT(held))
    same = g_value_get_int(held) == g_value_get_int(value);
  else if (G_VALUE_HOLDS_BOOLEAN(held))
    same = g_value_get_boolean(held) == g_value_get_boolean(value);
  else if (G_VALUE_HOLDS_UINT(held))
    same = g_value_get_uint(held) == g_value_get_uint(value);
  else
    same = g_value_get_double(held) == g_value_get_double(value);
  g_value_copy(value, g_value_reset(held));
  return !same;
}

void fuzz_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
  auto *self = reinterpret_cast<FuzzObject *>(object);
  const bool changed = store(self, static_cast<int>(id) - 1, value);
  // An explicitly notified property notifies only what changed.
  if (changed && (pspec->flags & G_PARAM_EXPLICIT_NOTIFY))
    g_object_notify_by_pspec(object, pspec);
}

gpointer fuzz_parent_class;

void fuzz_finalize(GObject *object)
{
  auto *self = reinterpret_cast<FuzzObject *>(object);
  for (GValue &value : self->values) {
    if (G_IS_VALUE(&value))
      g_value_unset(&value);
  }
  delete self->lock;
  G_OBJECT_CLASS(fuzz_parent_class)->finalize(object);
}

void fuzz_class_init(gpointer g_class, gpointer class_data)
{
  auto *klass = static_cast<FuzzObjectClass *>(g_class);
  auto *object_class = G_OBJECT_CLASS(g_class);
  fuzz_parent_class = g_type_class_peek_parent(g_class);
  object_class->get_property = fuzz_get_property;
  object_class->set_property = fuzz_set_property;
  object_class->finalize = fuzz_finalize;
  klass->shape = *static_cast<const Shape *>(class_data);
  const Shape &shape = klass->shape;
  for (int i = 0; i < N_SLOTS; i++) {
    klass->pspecs[i] = nullptr;
    if (i >= shape.n_slots() || !shape.has(i))
      continue;
    int flags = 0;
    switch (shape.slots[i].mode) {
    case M_RW: flags = G_PARAM_READWRITE; break;
    case M_WRITE_ONLY: flags = G_PARAM_WRITABLE; break;
    case M_READ_ONLY: flags = G_PARAM_READABLE; break;
    case M_CONSTRUCT_ONLY: flags = G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY; break;
    default: flags = G_PARAM_READWRITE | G_PARAM_EXPLICIT_NOTIFY; break;
    }
    const auto f = static_cast<GParamFlags>(flags | G_PARAM_STATIC_STRINGS);
    const char *name = shape.name(i);
    GParamSpec *pspec;
    switch (shape.slots[i].type) {
    case T_INT: pspec = g_param_spec_int(name, nullptr, nullptr, G_MININT, G_MAXINT, 0, f); break;
    case T_BOOL: pspec = g_param_spec_boolean(name, nullptr, nullptr, FALSE, f); break;
    case T_STRING: pspec = g_param_spec_string(name, nullptr, nullptr, nullptr, f); break;
    case T_UINT: pspec = g_param_spec_uint(name, nullptr, nullptr, 0, G_MAXUINT, 0, f); break;
    default: pspec = g_param_spec_double(name, nullptr, nullptr, -1e9, 1e9, 0, f); break;
    }
    klass->pspecs[i] = pspec;
    g_object_class_install_property(object_class, i + 1, pspec);
  }
}

void fuzz_instance_init(GTypeInstance *instance, gpointer g_class)
{
  auto *self = reinterpret_cast<FuzzObject *>(instance);
  auto *klass = static_cast<FuzzObjectClass *>(g_class);
  self->lock = new std::mutex;
  self->index = -1;
  for (int i = 0; i < N_SLOTS; i++) {
    self->values[i] = G_VALUE_INIT;
    if (klass->pspecs[i] != nullptr) {
      g_value_init(&self->values[i], klass->pspecs[i]->value_type);
      g_param_value_set_default(klass->pspecs[i], &self->values[i]);
    }
  }
}

// The class of a shape, registered the first time (at most a few hundred
// shapes exist).
GType class_for(const Shape &shape)
{
  static std::map<std::string, GType> registered;
  std::string name = shape.device ? "FuzzDevice" : "FuzzChannel";
  for (int i = 0; i < shape.n_slots(); i++)
    name += "_" + std::to_string(shape.slots[i].type) + std::to_string(shape.slots[i].mode);
  auto found = registered.find(name);
  if (found != registered.end())
    return found->second;
  if (static_cast<int>(registered.size()) >= max_classes)
    violated("more classes than GLib's quark table holds without growing");
  GTypeInfo info = {};
  info.class_size = sizeof(FuzzObjectClass);
  info.class_init = fuzz_class_init;
  info.class_data = new Shape(shape);  // for the type system's life
  info.instance_size = sizeof(FuzzObject);
  info.instance_init = fuzz_instance_init;
  GType type = g_type_register_static(G_TYPE_OBJECT, name.c_str(), &info, GTypeFlags(0));
  registered.emplace(name, type);
  return type;
}

// ---------------------------------------------------------------------------
// One input's run.

struct Notification {
  int object;
  int slot;
  std::string value;  // encoded, as the object held it when it notified
  std::string group;  // the object's group then
};

struct Gate {
  std::mutex lock;
  std::condition_variable opened_cv;
  bool opened = false;
  void open()
  {
    std::lock_guard<std::mutex> guard(lock);
    opened = true;
    opened_cv.notify_all();
  }
  void wait()
  {
    std::unique_lock<std::mutex> guard(lock);
    opened_cv.wait(guard, [this] { return opened; });
  }
  // A getter's wait: bounded, so that a host whose gate nobody opens
  // (every opener busy) slows down rather than hangs.
  void wait_a_while()
  {
    std::unique_lock<std::mutex> guard(lock);
    opened_cv.wait_for(guard, std::chrono::seconds(2), [this] { return opened; });
  }
};

struct Input {
  const char *path;
  bool lock_mode = false;  // setters hold the host lock while they notify
  std::recursive_mutex host_lock;
  std::vector<GObject *> objects;  // the input's own reference each
  std::vector<Shape> shapes;
  std::vector<bool> is_device;
  std::vector<Hook *> hooks;
  Hook log_hook;
  GObject *host = nullptr;
  Gate gates[MAX_GATES];
  std::vector<std::thread> threads;
  std::vector<GMainContext *> contexts;  // where the entry points ran
  std::mutex contexts_lock;
  std::atomic<int> starts{ 0 };
  // The phase's record.
  std::mutex record_lock;
  std::vector<Notification> notifications;
  // Each object's groups, as its "id" or "index" was stored in the phase
  // (a notification may read a later one), and each property's values, as
  // they were set (likewise).
  std::vector<std::set<std::string>> groups_seen;
  std::vector<std::vector<std::set<std::string>>> values_set;
  int startups_in_phase = 0;
  bool faults_in_phase = false;  // the fault shim was armed in the phase
  bool armed = false;            // and still is
  std::vector<int> baseline;     // the objects' reference counts before start-up
  std::string first_critical;
};

std::string group_of_raw(int index)
{
  Input *in = current;
  auto *self = reinterpret_cast<FuzzObject *>(in->objects[index]);
  const Shape &shape = in->shapes[index];
  gint64 number = -1;
  if (shape.mirrored(0)) {
    std::lock_guard<std::mutex> guard(*self->lock);
    number = g_value_get_int(&self->values[0]);
  }
  if (shape.device)
    return "AudioSource.A" + std::to_string(number);
  return "Audio.A" + std::to_string(number == -1 && !shape.mirrored(0) ? -2 : number - 1);
}

std::string value_of_raw(int index, int slot)
{
  auto *self = reinterpret_cast<FuzzObject *>(current->objects[index]);
  std::lock_guard<std::mutex> guard(*self->lock);
  return encode(&self->values[slot]);
}

// Every notification of an object of the input, in the emitting thread.
void on_notify(GObject *object, GParamSpec *pspec, gpointer)
{
  Input *in = current;
  auto *self = reinterpret_cast<FuzzObject *>(object);
  Notification n{ self->index, static_cast<int>(pspec->param_id) - 1, "", "" };
  n.value = value_of_raw(n.object, n.slot);
  n.group = group_of_raw(n.object);
  std::lock_guard<std::mutex> guard(in->record_lock);
  in->notifications.push_back(n);
}

// How deep this thread is in a notification that the fuzzer emitted: a
// getter or log writer runs inside the plug-in's handler when it is not 0.
thread_local int emitting = 0;

struct Emitting {
  Emitting() { emitting++; }
  ~Emitting() { emitting--; }
};

// Changes a property as the host does: through its setter when it is
// writable after construction, else in place followed by a notification.
void host_set(int index, int slot, int n)
{
  Input *in = current;
  if (index < 0 || index >= static_cast<int>(in->objects.size()))
    return;
  const Shape &shape = in->shapes[index];
  if (!shape.has(slot))
    return;
  GObject *object = in->objects[index];
  g_auto(GValue) value = G_VALUE_INIT;
  pool_value(shape.slots[slot].type, n, &value);
  TRACE("set object %d's %s to %s\n", index, shape.name(slot), encode(&value).c_str());
  {
    std::lock_guard<std::mutex> guard(in->record_lock);
    in->values_set[index][slot].insert(encode(&value));
    if (slot == 0 && shape.mirrored(0)) {
      const gint64 number = g_value_get_int(&value);
      in->groups_seen[index].insert(shape.device ? "AudioSource.A" + std::to_string(number)
                                                 : "Audio.A" + std::to_string(number - 1));
    }
  }
  std::unique_lock<std::recursive_mutex> guard(in->host_lock, std::defer_lock);
  if (in->lock_mode)
    guard.lock();
  const uint8_t mode = shape.slots[slot].mode;
  Emitting inside;
  if (mode == M_RW || mode == M_WRITE_ONLY || mode == M_EXPLICIT) {
    g_object_set_property(object, shape.name(slot), &value);
  } else {
    store(reinterpret_cast<FuzzObject *>(object), slot, &value);
    g_object_notify_by_pspec(object, class_of(object)->pspecs[slot]);
  }
}

void host_notify(int index, int slot)
{
  Input *in = current;
  if (index < 0 || index >= static_cast<int>(in->objects.size()) || !in->shapes[index].has(slot))
    return;
  std::unique_lock<std::recursive_mutex> guard(in->host_lock, std::defer_lock);
  if (in->lock_mode)
    guard.lock();
  GObject *object = in->objects[index];
  Emitting inside;
  g_object_notify_by_pspec(object, class_of(object)->pspecs[slot]);
}

void run_hook(Hook *hook, int self_index)
{
  Input *in = current;
  static const bool no_reentry = env_flag("AUDIOD_FUZZ_NO_REENTRY");
  const bool notifies = hook->action >= Hook::NOTIFY_SELF && hook->action <= Hook::SET_ID;
  if (hook->action == Hook::NONE || (no_reentry && notifies && emitting > 0) ||
      hook->budget.fetch_sub(1) <= 0)
    return;
  const int n_objects = static_cast<int>(in->objects.size());
  const int target = n_objects > 0 ? hook->target % n_objects : -1;
  switch (hook->action) {
  case Hook::SLOW:
    for (int i = 0; i < 20; i++)
      g_thread_yield();
    break;
  case Hook::NOTIFY_SELF:
    host_notify(self_index, hook->slot);
    break;
  case Hook::NOTIFY_OTHER:
    host_notify(target, hook->target_slot % N_SLOTS);
    break;
  case Hook::SET_OTHER:
    host_set(target, hook->target_slot % N_SLOTS, hook->value);
    break;
  case Hook::SET_ID:
    host_set(target, 0, hook->value);
    break;
  case Hook::OPEN_GATE:
    in->gates[hook->value % MAX_GATES].open();
    break;
  default:
    break;
  }
}

void run_getter_hooks(FuzzObject *self, int slot)
{
  Input *in = current;
  if (in == nullptr || self->index < 0)
    return;
  for (Hook *hook : in->hooks) {
    if (hook->owner != self->index || hook->slot != slot)
      continue;
    if (hook->action == Hook::LOCK) {
      if (hook->budget.fetch_sub(1) <= 0)
        continue;
      if (in->lock_mode) {
        // A getter that takes the lock that the setters hold while they
        // notify.
        std::lock_guard<std::recursive_mutex> guard(in->host_lock);
        g_thread_yield();
      } else if (std::this_thread::get_id() != main_thread) {
        // A getter that waits for the main thread, which opens every gate
        // once its start-up has returned (and sets nothing before): the
        // plug-in's handler holds its lock meanwhile, and start-up's
        // catch-up finds it busy.
        in->gates[hook->value % MAX_GATES].wait_a_while();
      }
      continue;
    }
    run_hook(hook, self->index);
  }
}

// The plug-in's messages may make the host act; GLib's criticals mean
// misuse, and are reported once the model has had its say.
GLogWriterOutput on_log(GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer)
{
  static const bool no_reentry = env_flag("AUDIOD_FUZZ_NO_REENTRY");
  const char *domain = nullptr;
  const char *message = "";
  for (gsize i = 0; i < n_fields; i++) {
    if (g_str_equal(fields[i].key, "GLIB_DOMAIN"))
      domain = static_cast<const char *>(fields[i].value);
    else if (g_str_equal(fields[i].key, "MESSAGE"))
      message = static_cast<const char *>(fields[i].value);
  }
  Input *in = current;
  if (in == nullptr)
    return G_LOG_WRITER_HANDLED;
  if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR)) {
    std::lock_guard<std::mutex> guard(in->record_lock);
    if (in->first_critical.empty())
      in->first_critical = std::string(domain != nullptr ? domain : "") + ": " + message;
  } else if (domain == nullptr && emitting > 0 && !no_reentry) {
    // Only inside the plug-in's handler, which a host's setting or
    // notifying makes re-enter: from a log call of start-up's, the handler
    // would log inside this writer, which GLib forbids (it aborts).
    run_hook(&in->log_hook, -1);
  }
  return G_LOG_WRITER_HANDLED;
}

// ---------------------------------------------------------------------------
// The file.

enum FileKind {
  F_MISSING,
  F_REGULAR,
  F_FIFO
};

// A file past the bound is never read here either: it stands for its size,
// inode and modification time, which any rewrite would change.
struct FileState {
  FileKind kind = F_MISSING;
  std::string bytes;
  bool past_bound = false;
};

FileState read_file(const char *path)
{
  FileState state;
  struct stat st;
  if (stat(path, &st) != 0)
    return state;
  if (S_ISFIFO(st.st_mode)) {
    state.kind = F_FIFO;
    return state;
  }
  if (static_cast<gsize>(st.st_size) > BOUND) {
    state.kind = F_REGULAR;
    state.past_bound = true;
    state.bytes = std::to_string(st.st_size) + " " + std::to_string(st.st_ino) + " " +
                  std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    return state;
  }
  g_autofree char *contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path, &contents, &length, nullptr))
    violated("cannot read the file");
  state.kind = F_REGULAR;
  state.bytes.assign(contents, length);
  return state;
}

bool parses(const std::string &bytes, GKeyFile *into = nullptr)
{
  g_autoptr(GKeyFile) scratch = g_key_file_new();
  return g_key_file_load_from_data(into != nullptr ? into : scratch, bytes.data(), bytes.size(),
                                   G_KEY_FILE_NONE, nullptr);
}

// Whether start-up loads it; the change handler also refuses an empty one.
bool loads_for_startup(const FileState &file)
{
  return file.kind == F_MISSING ||
         (file.kind == F_REGULAR && !file.past_bound && parses(file.bytes));
}

bool loads_for_handler(const FileState &file)
{
  return file.kind == F_REGULAR && !file.past_bound && !file.bytes.empty() && parses(file.bytes);
}

// ---------------------------------------------------------------------------
// The model.

using Key = std::pair<std::string, std::string>;

struct Model {
  std::map<Key, std::set<std::string>> keys;  // allowed values; "-" for missing
  std::set<std::string> groups;               // that exist
  std::set<std::string> maybe_groups;         // that may exist
  bool lost = false;                          // past what it can tell
};

// The model of a file as it was put there: every key holds its text, or
// that text as GLib carries it through its own format.
void model_from_file(Model &model, const FileState &file)
{
  model = Model();
  if (file.kind != F_REGULAR)
    return;
  g_autoptr(GKeyFile) key_file = g_key_file_new();
  if (!parses(file.bytes, key_file))
    return;
  g_autofree char *text = g_key_file_to_data(key_file, nullptr, nullptr);
  g_autoptr(GKeyFile) reread = g_key_file_new();
  g_key_file_load_from_data(reread, text, -1, G_KEY_FILE_NONE, nullptr);
  g_auto(GStrv) groups = g_key_file_get_groups(key_file, nullptr);
  for (char **group = groups; *group != nullptr; group++) {
    model.groups.insert(*group);
    g_auto(GStrv) names = g_key_file_get_keys(key_file, *group, nullptr, nullptr);
    for (char **key = names; key != nullptr && *key != nullptr; key++) {
      g_autofree char *value = g_key_file_get_value(key_file, *group, *key, nullptr);
      g_autofree char *carried = g_key_file_get_value(reread, *group, *key, nullptr);
      if (carried == nullptr) {
        model.lost = true;  // a name GLib does not carry through
        continue;
      }
      std::set<std::string> allowed = { std::string("r:") + value, std::string("r:") + carried };
      // As GLib carries it through further rewrites.
      std::string text_now = carried;
      for (int round = 0; round < 3; round++) {
        g_autoptr(GKeyFile) scratch = g_key_file_new();
        g_key_file_set_value(scratch, "g", "k", text_now.c_str());
        g_autofree char *data = g_key_file_to_data(scratch, nullptr, nullptr);
        g_autoptr(GKeyFile) again = g_key_file_new();
        g_key_file_load_from_data(again, data, -1, G_KEY_FILE_NONE, nullptr);
        g_autofree char *next = g_key_file_get_value(again, "g", "k", nullptr);
        if (next == nullptr)
          break;
        text_now = next;
        allowed.insert("r:" + text_now);
      }
      model.keys[{ *group, *key }] = allowed;
    }
  }
}

bool key_matches(GKeyFile *file, const Key &key, const std::string &allowed)
{
  const char *group = key.first.c_str();
  const char *name = key.second.c_str();
  if (allowed == "-")
    return !g_key_file_has_key(file, group, name, nullptr);
  g_autoptr(GError) error = nullptr;
  const std::string want = allowed.substr(2);
  switch (allowed[0]) {
  case 'r': {
    g_autofree char *value = g_key_file_get_value(file, group, name, &error);
    return error == nullptr && want == value;
  }
  case 'i': {
    const int value = g_key_file_get_integer(file, group, name, &error);
    return error == nullptr && std::to_string(value) == want;
  }
  case 'b': {
    const gboolean value = g_key_file_get_boolean(file, group, name, &error);
    return error == nullptr && (value ? "1" : "0") == want;
  }
  default: {
    g_autofree char *value = g_key_file_get_string(file, group, name, &error);
    return error == nullptr && want == value;
  }
  }
}

std::string describe(const Key &key, const std::set<std::string> &allowed, GKeyFile *file)
{
  std::string text = "[" + key.first + "] " + key.second + " holds ";
  g_autofree char *value = g_key_file_get_value(file, key.first.c_str(), key.second.c_str(), nullptr);
  text += value != nullptr ? "\"" + std::string(value) + "\"" : "nothing";
  text += ", the model allows:";
  for (const std::string &each : allowed)
    text += " {" + each + "}";
  return text;
}

// ---------------------------------------------------------------------------
// Phases.

struct Run {
  Input *in;
  Model model;
  FileState file;  // as the phase began
  std::vector<std::vector<std::string>> start_values;
  std::vector<std::string> start_groups;
  int n_channels = 0;  // slots, as the arrays count them
  int n_devices = 0;
  bool subscribed = false;  // a start-up ran in an earlier phase
  int phase = 0;
};

int ref_count(GObject *object)
{
  return static_cast<int>(g_atomic_int_get(&object->ref_count));
}

void iterate_contexts(Input *in)
{
  std::lock_guard<std::mutex> guard(in->contexts_lock);
  for (GMainContext *context : in->contexts) {
    while (g_main_context_iteration(context, FALSE)) {
    }
  }
}

// Until the plug-in has nothing pending: every thread joined, and every
// object's references back to what the host holds.
void wait_until_idle(Input *in)
{
  for (Gate &gate : in->gates)
    gate.open();
  for (std::thread &thread : in->threads)
    thread.join();
  in->threads.clear();
  for (;;) {
    iterate_contexts(in);
    bool pending = false;
    for (size_t i = 0; i < in->objects.size() && !pending; i++)
      pending = ref_count(in->objects[i]) != in->baseline[i];
    if (!pending)
      break;
    g_usleep(100);  // a condition polled; the watchdog bounds it
  }
  iterate_contexts(in);
}

void snapshot(Run &run)
{
  Input *in = run.in;
  run.start_values.assign(in->objects.size(), std::vector<std::string>(N_SLOTS));
  run.start_groups.assign(in->objects.size(), "");
  for (size_t o = 0; o < in->objects.size(); o++) {
    for (int s = 0; s < in->shapes[o].n_slots(); s++) {
      if (in->shapes[o].has(s))
        run.start_values[o][s] = value_of_raw(static_cast<int>(o), s);
    }
    run.start_groups[o] = group_of_raw(static_cast<int>(o));
  }
  run.file = read_file(in->path);
}

// Ends a phase: waits for the plug-in, updates the model and checks the
// file against it.
void end_phase(Run &run)
{
  Input *in = run.in;
  wait_until_idle(in);
  std::vector<Notification> notifications;
  // Each object's groups, as its "id" or "index" was stored in the phase
  // (a notification may read a later one).
  std::vector<std::set<std::string>> groups_seen;
  int startups = 0;
  bool faulty = false;
  {
    std::lock_guard<std::mutex> guard(in->record_lock);
    notifications.swap(in->notifications);
    startups = in->startups_in_phase;
    in->startups_in_phase = 0;
    faulty = in->faults_in_phase;
  }
  const bool startup = startups > 0;
  run.phase++;
  TRACE("phase %d ends: start-up %d, %zu notifications, file kind %d, %zu bytes\n", run.phase,
        startup, notifications.size(), run.file.kind, run.file.bytes.size());
  for (const Notification &note : notifications)
    TRACE("  notified: object %d's %s = %s in %s\n", note.object,
          in->shapes[note.object].name(note.slot), note.value.c_str(), note.group.c_str());
  const size_t n = in->objects.size();
  const bool subscribed = run.subscribed || startup;
  const bool active = startup ? loads_for_startup(run.file) : (run.subscribed && loads_for_handler(run.file));

  std::vector<std::set<std::string>> groups(n);
  std::vector<std::vector<bool>> notified(n, std::vector<bool>(N_SLOTS));
  std::vector<std::vector<std::set<std::string>>> held(n, std::vector<std::set<std::string>>(N_SLOTS));
  std::vector<std::vector<std::string>> finals(n, std::vector<std::string>(N_SLOTS));
  for (size_t o = 0; o < n; o++) {
    groups[o] = { run.start_groups[o], group_of_raw(static_cast<int>(o)) };
    for (int s = 0; s < in->shapes[o].n_slots(); s++) {
      if (in->shapes[o].has(s)) {
        finals[o][s] = value_of_raw(static_cast<int>(o), s);
        held[o][s] = { finals[o][s], run.start_values[o][s] };
      }
    }
  }
  bool moved = false;
  {
    std::lock_guard<std::mutex> guard(in->record_lock);
    for (size_t o = 0; o < n; o++) {
      groups[o].insert(in->groups_seen[o].begin(), in->groups_seen[o].end());
      in->groups_seen[o].clear();
      for (int s = 0; s < in->shapes[o].n_slots(); s++) {
        if (in->shapes[o].has(s))
          held[o][s].insert(in->values_set[o][s].begin(), in->values_set[o][s].end());
        in->values_set[o][s].clear();
      }
    }
  }
  for (const Notification &note : notifications) {
    groups[note.object].insert(note.group);
    held[note.object][note.slot].insert(note.value);
    if (note.slot > 0 && in->shapes[note.object].mirrored(note.slot)) {
      notified[note.object][note.slot] = true;
      moved = moved || subscribed;
    }
  }
  bool uncertain = false;
  for (size_t o = 0; o < n; o++)
    uncertain = uncertain || groups[o].size() > 1;

  // With disk faults, any write may have failed and left the file as it
  // was: each key holds what the model says or what it held before.
  const Model before_phase = run.model;
  if (active && !run.model.lost) {
    Model &model = run.model;
    std::map<Key, std::set<std::string>> certain, maybe;
    g_autoptr(GKeyFile) before = g_key_file_new();
    if (run.file.kind == F_REGULAR)
      parses(run.file.bytes, before);
    if (startup) {
      const std::string stale[] = { "Audio.A" + std::to_string(run.n_channels),
                                    "AudioSource.A" + std::to_string(run.n_devices) };
      bool dropped = false;
      for (const std::string &group : stale) {
        if (model.maybe_groups.count(group) && !model.groups.count(group))
          model.lost = true;
        dropped = dropped || model.groups.count(group);
      }
      if (dropped) {
        model.keys.clear();
        model.groups.clear();
        model.maybe_groups.clear();
        moved = true;
      } else if (run.subscribed || startups > 1) {
        // A group that the test looks for, written in the phase by the
        // handler or a first start-up, may make a later start-up drop the
        // rest.
        bool may_drop = false;
        for (size_t o = 0; o < n; o++) {
          for (const std::string &group : stale)
            may_drop = may_drop || groups[o].count(group);
        }
        if (may_drop) {
          for (auto &entry : model.keys)
            entry.second.insert("-");
          model.maybe_groups.insert(model.groups.begin(), model.groups.end());
          model.groups.clear();
          uncertain = true;
        }
      }
      const std::string configs = "i:" + std::to_string(run.n_channels);
      if (!dropped && !key_matches(before, { "Audio", "NbrOfConfigs" }, configs))
        moved = true;
      certain[{ "Audio", "NbrOfConfigs" }] = { configs };
      for (size_t o = 0; o < n; o++) {
        const Shape &shape = in->shapes[o];
        for (int s = 1; s < shape.n_slots(); s++) {
          if (!shape.mirrored(s))
            continue;
          if (groups[o].size() == 1) {
            const Key key{ *groups[o].begin(), shape.key(s) };
            // The later object in the array wins; a notified one's final
            // value is allowed below.
            if (notified[o][s]) {
              certain[key].clear();
              certain[key].insert("");  // touched, no value of its own
              // The later writes may have failed.
              if (faulty)
                certain[key].insert(run.start_values[o][s]);
            } else {
              certain[key] = { run.start_values[o][s] };
              if (dropped || !key_matches(before, key, run.start_values[o][s]))
                moved = true;
            }
          } else {
            for (const std::string &group : groups[o]) {
              maybe[{ group, shape.key(s) }].insert(held[o][s].begin(), held[o][s].end());
              maybe[{ group, shape.key(s) }].insert(run.start_values[o][s]);
            }
          }
        }
      }
    }
    for (size_t o = 0; o < n; o++) {
      const Shape &shape = in->shapes[o];
      for (int s = 1; s < shape.n_slots(); s++) {
        if (!notified[o][s])
          continue;
        if (groups[o].size() == 1) {
          auto &allowed = certain[{ *groups[o].begin(), shape.key(s) }];
          allowed.insert(finals[o][s]);
          if (faulty)  // the last writes may have failed
            allowed.insert(held[o][s].begin(), held[o][s].end());
        } else {
          for (const std::string &group : groups[o])
            maybe[{ group, shape.key(s) }].insert(held[o][s].begin(), held[o][s].end());
        }
      }
    }
    std::set<Key> touched;
    for (auto &entry : certain)
      touched.insert(entry.first);
    for (auto &entry : maybe)
      touched.insert(entry.first);
    for (const Key &key : touched) {
      auto previous = model.keys.find(key);
      std::set<std::string> allowed;
      if (certain.count(key)) {
        allowed = certain[key];
        allowed.erase("");
      } else if (previous != model.keys.end()) {
        allowed = previous->second;
      } else {
        allowed = { "-" };
      }
      if (maybe.count(key)) {
        allowed.insert(maybe[key].begin(), maybe[key].end());
        if (previous != model.keys.end())
          allowed.insert(previous->second.begin(), previous->second.end());
        else
          allowed.insert("-");
      }
      model.keys[key] = allowed;
      if (!allowed.count("-"))
        model.groups.insert(key.first);
      else if (allowed.size() > 1)
        model.maybe_groups.insert(key.first);
    }
    if (startup)
      model.groups.insert("Audio");
  } else if (!active) {
    moved = false;
  }
  if (faulty && active && !run.model.lost) {
    Model &model = run.model;
    for (const auto &entry : before_phase.keys) {
      auto &allowed = model.keys[entry.first];
      if (allowed.empty())
        allowed.insert("-");
      allowed.insert(entry.second.begin(), entry.second.end());
    }
    for (auto &entry : model.keys) {
      if (!before_phase.keys.count(entry.first))
        entry.second.insert("-");
    }
    std::set<std::string> certain;
    for (const std::string &group : model.groups) {
      if (before_phase.groups.count(group))
        certain.insert(group);
      else
        model.maybe_groups.insert(group);
    }
    for (const std::string &group : before_phase.groups) {
      if (!certain.count(group))
        model.maybe_groups.insert(group);
    }
    model.maybe_groups.insert(before_phase.maybe_groups.begin(), before_phase.maybe_groups.end());
    model.groups = certain;
  }

  // The check.
  const FileState now = read_file(in->path);
  const std::string where = " (phase " + std::to_string(run.phase) + ")";
  if (!moved && !uncertain && !run.model.lost) {
    const char *what = active ? "nothing moved, yet the file was rewritten"
                              : "a file that does not load was changed";
    if (now.kind != run.file.kind || now.bytes != run.file.bytes)
      violated(what + where);
  }
  // Every write may have failed and left the file as it was.
  const bool left_by_faults = faulty && now.kind == run.file.kind && now.bytes == run.file.bytes;
  if (active && !run.model.lost && !left_by_faults) {
    if (now.kind != F_REGULAR)
      violated("the file is gone" + where);
    g_autoptr(GKeyFile) after = g_key_file_new();
    if (!parses(now.bytes, after))
      violated("the file written does not load" + where);
    const Model &model = run.model;
    for (const auto &entry : model.keys) {
      bool ok = false;
      for (const std::string &allowed : entry.second)
        ok = ok || key_matches(after, entry.first, allowed);
      if (!ok)
        violated("a key holds what nothing wrote: " + describe(entry.first, entry.second, after) + where);
    }
    g_auto(GStrv) names = g_key_file_get_groups(after, nullptr);
    for (char **group = names; *group != nullptr; group++) {
      if (!model.groups.count(*group) && !model.maybe_groups.count(*group))
        violated(std::string("a group appeared that nothing wrote: ") + *group + where);
      g_auto(GStrv) keys = g_key_file_get_keys(after, *group, nullptr, nullptr);
      for (char **key = keys; key != nullptr && *key != nullptr; key++) {
        if (!model.keys.count({ *group, *key }))
          violated(std::string("a key appeared that nothing wrote: [") + *group + "] " + *key + where);
      }
    }
    for (const std::string &group : model.groups) {
      if (!g_key_file_has_group(after, group.c_str()))
        violated("a group was lost: " + group + where);
    }
  }
  run.subscribed = subscribed;
  {
    // A fault stays armed into the next phase until a file step or the
    // input's end disarms it.
    std::lock_guard<std::mutex> guard(in->record_lock);
    in->faults_in_phase = in->armed;
  }
  snapshot(run);
}

// ---------------------------------------------------------------------------
// Driving the host.

void start_up(Input *in, bool own_context)
{
  if (in->starts.fetch_add(1) >= MAX_STARTS)
    return;
  {
    std::lock_guard<std::mutex> guard(in->record_lock);
    in->startups_in_phase++;
  }
  GMainContext *context = nullptr;
  if (own_context) {
    context = g_main_context_new();
    g_main_context_push_thread_default(context);
  }
  TRACE("plugin_init%s\n", own_context ? " in a thread" : "");
  plugin_init(in->host, in->path, nullptr);
  if (!own_context) {
    // What the getters that wait for the main thread wait for: past this
    // point the main thread may set properties, and so wait for the
    // handler's lock, which a waiting getter's handler holds.
    for (Gate &gate : in->gates)
      gate.open();
  }
  if (own_context) {
    g_main_context_pop_thread_default(context);
    std::lock_guard<std::mutex> guard(in->contexts_lock);
    in->contexts.push_back(context);
  }
}

struct Step {
  uint8_t op, a, b, c;
};

void run_thread_steps(Input *in, std::vector<Step> steps)
{
  for (const Step &step : steps) {
    switch (step.op) {
    case 0: host_set(step.a % std::max<size_t>(1, in->objects.size()), step.b, step.c); break;
    case 1: host_notify(step.a % std::max<size_t>(1, in->objects.size()), step.b); break;
    case 2: host_set(step.a % std::max<size_t>(1, in->objects.size()), 0, step.c); break;
    case 3: in->gates[step.a % MAX_GATES].wait(); break;
    default: start_up(in, true); break;
    }
  }
}

void release_element(gpointer element)
{
  if (element == nullptr)
    return;
  if (G_IS_OBJECT(element))
    g_object_unref(element);
  else
    g_param_spec_unref(static_cast<GParamSpec *>(element));
}

void clear_device(gpointer slot)
{
  release_element(*static_cast<gpointer *>(slot));
}

// Something in an array that is not an object: a type instance of another
// kind.
gpointer non_object()
{
  return g_param_spec_ref_sink(g_param_spec_int("not-an-object", nullptr, nullptr, 0, 1, 0,
                                                G_PARAM_READWRITE));
}

void file_op(Run &run, int op, FuzzedDataProvider &data)
{
  if (fault_shim_loaded())
    fault_shim_disarm();  // the fault ends with the phase
  run.in->armed = false;
  run.in->faults_in_phase = false;
  const char *path = run.in->path;
  const std::string target = std::string(path) + ".target";
  FileState file = read_file(path);
  switch (op) {
  case 0: {  // any content
    const std::string content = data.ConsumeRandomLengthString(600);
    g_unlink(path);
    g_file_set_contents(path, content.data(), content.size(), nullptr);
    break;
  }
  case 1:  // emptied in place
    if (file.kind == F_REGULAR)
      truncate(path, 0);
    break;
  case 2:    // grown past 4 KiB with a comment
  case 3: {  // or past the bound, with a comment and a hole after it
    if (file.kind != F_REGULAR || file.past_bound)
      break;
    static const bool no_huge_file = env_flag("AUDIOD_FUZZ_NO_HUGE_FILE");
    if (no_huge_file)
      op = 2;
    std::string grown = file.bytes;
    if (!grown.empty() && grown.back() != '\n')
      grown += "\n";
    grown += "#" + std::string(5000, 'x') + "\n";
    g_file_set_contents(path, grown.data(), grown.size(), nullptr);
    if (op == 3 && truncate(path, static_cast<off_t>(BOUND + 4096)) != 0)
      violated("cannot grow the file past the bound");
    break;
  }
  case 4:  // a FIFO
    g_unlink(path);
    mkfifo(path, 0600);
    break;
  case 5: {  // a link to the file
    if (file.kind != F_REGULAR)
      break;
    g_file_set_contents(target.c_str(), file.bytes.data(), file.bytes.size(), nullptr);
    g_unlink(path);
    g_autofree char *base = g_path_get_basename(target.c_str());
    if (symlink(base, path) != 0)
      violated("cannot make a link");
    break;
  }
  default:
    g_unlink(path);
    break;
  }
  run.file = read_file(path);
  model_from_file(run.model, run.file);
  TRACE("file op %d: kind %d, %zu bytes:\n%s\n", op, run.file.kind, run.file.bytes.size(),
        run.file.bytes.size() < 2000 ? run.file.bytes.c_str() : "(long)");
}

// The descriptors open on files, directories and FIFOs: what the plug-in
// opens. GLib's D-Bus worker opens and closes its own (eventfds, sockets)
// in its own time.
int count_descriptors()
{
  int count = 0;
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr)
    return -1;
  while (struct dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.')
      continue;
    char link[64];
    char target[256] = "";
    snprintf(link, sizeof link, "/proc/self/fd/%s", entry->d_name);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n > 0 && target[0] == '/' && strncmp(target, "/proc/", 6) != 0)
      count++;
  }
  closedir(dir);
  return count;
}

// The plug-in's catch-up threads ("audiod-catch-up") still running: one
// that has done its work may still be exiting, its last memory reachable
// only from its own stack.
int count_catch_up_threads()
{
  int count = 0;
  DIR *dir = opendir("/proc/self/task");
  if (dir == nullptr)
    return -1;
  while (struct dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.')
      continue;
    g_autofree char *comm_path = g_strdup_printf("/proc/self/task/%s/comm", entry->d_name);
    g_autofree char *comm = nullptr;
    if (g_file_get_contents(comm_path, &comm, nullptr, nullptr) &&
        g_str_has_prefix(comm, "audiod-catch-up"))
      count++;
  }
  closedir(dir);
  return count;
}

std::atomic<gint64> input_began{ 0 };

void watchdog()
{
  const char *limit_text = getenv("AUDIOD_FUZZ_WATCHDOG");
  const gint64 limit = (limit_text != nullptr ? atoi(limit_text) : 20) * G_USEC_PER_SEC;
  for (;;) {
    g_usleep(G_USEC_PER_SEC / 2);  // a watchdog's beat, not a synchronisation
    const gint64 began = input_began.load();
    if (began != 0 && g_get_monotonic_time() - began > limit) {
      fprintf(stderr,
              "the host fuzzer's model was broken: the run did not return within %d s (a hang)\n",
              static_cast<int>(limit / G_USEC_PER_SEC));
      // With AUDIOD_FUZZ_WATCHDOG_GDB=1, every thread's stack, to read the hang.
      if (env_flag("AUDIOD_FUZZ_WATCHDOG_GDB")) {
        g_autofree char *command = g_strdup_printf(
            "gdb -p %d -batch -ex 'thread apply all bt' >&2 2>/dev/null", static_cast<int>(getpid()));
        if (system(command) != 0)
          fprintf(stderr, "(gdb could not show the threads)\n");
      }
      abort();
    }
  }
}

const char *base_dir;
std::atomic<int> finalised{ 0 };

void set_up_once()
{
  // No bus: the watch fails at once, and no daemon is called.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/audiod-fuzz-bus", 1);
  g_log_set_writer_func(on_log, nullptr, nullptr);
  g_autofree char *dir = g_strdup("/dev/shm/audiod-host-fuzz-XXXXXX");
  if (!g_file_test("/dev/shm", G_FILE_TEST_IS_DIR) || g_mkdtemp(dir) == nullptr) {
    g_free(dir);
    dir = g_dir_make_tmp("audiod-host-fuzz-XXXXXX", nullptr);
  }
  if (dir == nullptr)
    violated("cannot make a directory");
  base_dir = g_intern_string(dir);
  atexit([] { g_rmdir(base_dir); });
  // A new quark's number is the count of quarks so far.
  const int quarks = static_cast<int>(g_quark_from_static_string("audiod-host-fuzz"));
  max_classes = std::max(2, QUARK_BLOCK - QUARK_ROOM - quarks);
  std::thread(watchdog).detach();
}

// GLib opens what it keeps for the process (its contexts' wakeup
// descriptors, say) the first time round: a run with no objects opens it
// before descriptors are counted.
void run_input(const uint8_t *bytes, size_t size, bool check_descriptors = true);

void warm_up()
{
  run_input(nullptr, 0, false);
}

void count_finalised(gpointer, GObject *)
{
  finalised.fetch_add(1);
}

void run_input(const uint8_t *bytes, size_t size, bool check_descriptors)
{
  static int serial = 0;
  static const bool no_write_only = env_flag("AUDIOD_FUZZ_NO_WRITE_ONLY");
  static const bool no_log_hook = env_flag("AUDIOD_FUZZ_NO_LOG_HOOK");
  const int before_descriptors = count_descriptors();
  FuzzedDataProvider data(bytes, size);
  auto *in = new Input;
  // The plug-in keeps the pointer: two paths, made once, taken in turn
  // (interning one a run would grow GLib's quark table without end).
  static const char *const paths[] = { g_strdup_printf("%s/audiod-0.conf", base_dir),
                                       g_strdup_printf("%s/audiod-1.conf", base_dir) };
  const char *path = paths[serial++ % 2];
  in->path = path;
  current = in;
  GMainContext *main_context = g_main_context_new();
  g_main_context_push_thread_default(main_context);
  in->contexts.push_back(main_context);

  // The host.
  in->lock_mode = data.ConsumeBool();
  const int n_channels = data.ConsumeIntegralInRange(0, MAX_CHANNELS);
  const int n_devices = data.ConsumeIntegralInRange(0, MAX_DEVICES);
  GPtrArray *channels = g_ptr_array_new_with_free_func(release_element);
  GArray *devices = g_array_new(FALSE, FALSE, sizeof(gpointer));
  g_array_set_clear_func(devices, clear_device);
  for (int i = 0; i < n_channels + n_devices; i++) {
    const bool device = i >= n_channels;
    const int slot_kind = data.ConsumeIntegralInRange(0, 7);  // 0: empty, 1: not an object
    gpointer element = nullptr;
    if (slot_kind < 2)
      TRACE("slot %d: %s\n", i, slot_kind == 0 ? "empty" : "not an object");
    if (slot_kind == 1) {
      element = non_object();
    } else if (slot_kind > 1) {
      Shape shape{};
      shape.device = device;
      // The usual types, read-write, but for one property (or none) of any
      // type and flags: that keeps the classes few enough to register each
      // once, so that an input builds the same host in every process.
      for (int s = 0; s < N_SLOTS; s++) {
        shape.slots[s].type = s >= shape.n_slots() ? T_MISSING
                              : s == 0             ? T_INT
                              : device             ? (s == 1 ? T_STRING : T_INT)
                              : s == 1             ? T_BOOL
                              : s == 2             ? T_INT
                                                   : T_STRING;
        shape.slots[s].mode = M_RW;
      }
      const int unusual = data.ConsumeIntegralInRange(0, N_SLOTS);  // N_SLOTS: none
      const uint8_t kind = data.ConsumeIntegral<uint8_t>();
      if (unusual < shape.n_slots()) {
        shape.slots[unusual].type = kind % N_TYPES;
        shape.slots[unusual].mode = (kind / N_TYPES) % N_MODES;
        if (no_write_only && shape.slots[unusual].mode == M_WRITE_ONLY)
          shape.slots[unusual].mode = M_RW;
        if (shape.slots[unusual].type == T_MISSING)
          shape.slots[unusual].mode = M_RW;
      }
      GObject *object = G_OBJECT(g_object_new(class_for(shape), nullptr));
      TRACE("object %zu: %s %d, class %s\n", in->objects.size(), device ? "device" : "channel",
            device ? i - n_channels : i + 1, G_OBJECT_TYPE_NAME(object));
      auto *self = reinterpret_cast<FuzzObject *>(object);
      self->index = static_cast<int>(in->objects.size());
      for (int s = 0; s < shape.n_slots(); s++) {
        const int n = data.ConsumeIntegral<uint8_t>();
        if (!shape.has(s))
          continue;
        g_auto(GValue) value = G_VALUE_INIT;
        if (s == 0 && shape.slots[0].type == T_INT) {
          g_value_init(&value, G_TYPE_INT);
          g_value_set_int(&value, ID_POOL[n % 8]);
        } else {
          pool_value(shape.slots[s].type, n, &value);
        }
        store(self, s, &value);
        TRACE("  %s = %s\n", shape.name(s), encode(&value).c_str());
      }
      g_signal_connect(object, "notify", G_CALLBACK(on_notify), nullptr);
      g_object_weak_ref(object, count_finalised, nullptr);
      in->objects.push_back(object);
      in->shapes.push_back(shape);
      element = g_object_ref(object);
    }
    if (device)
      g_array_append_val(devices, element);
    else
      g_ptr_array_add(channels, element);
  }
  in->host = G_OBJECT(g_object_new(fake_host_type(), nullptr));
  g_object_set(in->host, "channels", channels, "devices", devices, nullptr);
  g_ptr_array_unref(channels);
  g_array_unref(devices);
  for (size_t o = 0; o < in->objects.size(); o++) {
    const int n_hooks = data.ConsumeIntegralInRange(0, MAX_HOOKS);
    for (int h = 0; h < n_hooks; h++) {
      auto *hook = new Hook;
      hook->owner = static_cast<int>(o);
      hook->slot = data.ConsumeIntegralInRange(0, in->shapes[o].n_slots() - 1);
      hook->action = data.ConsumeIntegralInRange(0, Hook::N_ACTIONS - 1);
      hook->target = data.ConsumeIntegral<uint8_t>();
      hook->target_slot = data.ConsumeIntegral<uint8_t>();
      hook->value = data.ConsumeIntegral<uint8_t>();
      // Start-up reads each property once or twice before a handler does.
      hook->budget = data.ConsumeIntegralInRange(1, 8);
      TRACE("hook on object %zu's getter of %s: action %d target %d slot %d value %d budget %d\n",
            o, in->shapes[o].name(hook->slot), hook->action, hook->target, hook->target_slot,
            hook->value, hook->budget.load());
      in->hooks.push_back(hook);
    }
  }
  for (GObject *object : in->objects)
    in->baseline.push_back(ref_count(object));
  in->groups_seen.resize(in->objects.size());
  in->values_set.assign(in->objects.size(), std::vector<std::set<std::string>>(N_SLOTS));

  Run run;
  run.in = in;
  run.n_channels = n_channels;
  run.n_devices = n_devices;
  file_op(run, data.ConsumeIntegralInRange(0, 6), data);
  snapshot(run);

  // The steps.
  int steps = 0;
  while (data.remaining_bytes() > 0 && steps++ < 40) {
    const int op = data.ConsumeIntegralInRange(0, 10);
    TRACE("step: op %d\n", op);
    const size_t n_objects = std::max<size_t>(1, in->objects.size());
    switch (op) {
    case 0:
      start_up(in, false);
      break;
    case 1: {
      const int o = data.ConsumeIntegral<uint8_t>() % n_objects;
      const int s = data.ConsumeIntegralInRange(0, N_SLOTS - 1);
      host_set(o, s, data.ConsumeIntegral<uint8_t>());
      break;
    }
    case 2: {
      const int o = data.ConsumeIntegral<uint8_t>() % n_objects;
      host_notify(o, data.ConsumeIntegralInRange(0, N_SLOTS - 1));
      break;
    }
    case 3:
      host_set(data.ConsumeIntegral<uint8_t>() % n_objects, 0, data.ConsumeIntegral<uint8_t>());
      break;
    case 4: {
      if (in->threads.size() >= MAX_THREADS)
        break;
      std::vector<Step> script(data.ConsumeIntegralInRange(1, 6));
      for (Step &step : script)
        step = { data.ConsumeIntegralInRange<uint8_t>(0, 4), data.ConsumeIntegral<uint8_t>(),
                 data.ConsumeIntegralInRange<uint8_t>(0, N_SLOTS - 1), data.ConsumeIntegral<uint8_t>() };
      in->threads.emplace_back(run_thread_steps, in, script);
      break;
    }
    case 5:
      end_phase(run);
      break;
    case 6:
      end_phase(run);
      file_op(run, data.ConsumeIntegralInRange(0, 6), data);
      snapshot(run);
      break;
    case 7:
      in->gates[data.ConsumeIntegralInRange(0, MAX_GATES - 1)].open();
      break;
    case 8: {
      // Disk faults, through the fault shim when it is preloaded: the
      // file's writes, flushes or renames fail until disarmed.
      const FaultCall calls[] = { FaultCall::write, FaultCall::fsync, FaultCall::rename };
      const int errors[] = { ENOSPC, EIO, EMFILE, 0 };
      const int call = data.ConsumeIntegralInRange(0, 2);
      const int error = errors[data.ConsumeIntegralInRange(0, 3)];
      if (!fault_shim_loaded())
        break;
      std::lock_guard<std::mutex> guard(in->record_lock);
      in->armed = error != 0;
      if (error == 0) {
        fault_shim_disarm();
      } else {
        TRACE("disk fault: call %d fails with %d\n", call, error);
        fault_shim_arm(calls[call], error, base_dir);
        in->faults_in_phase = true;
      }
      break;
    }
    default: {
      Hook &hook = in->log_hook;
      hook.action = data.ConsumeIntegralInRange(0, Hook::N_ACTIONS - 1);
      hook.target = data.ConsumeIntegral<uint8_t>();
      hook.target_slot = data.ConsumeIntegral<uint8_t>();
      hook.value = data.ConsumeIntegral<uint8_t>();
      hook.budget = data.ConsumeIntegralInRange(1, 3);
      if (no_log_hook || hook.action == Hook::NOTIFY_SELF || hook.action == Hook::LOCK)
        hook.action = Hook::NONE;
      break;
    }
    }
  }
  end_phase(run);
  if (fault_shim_loaded())
    fault_shim_disarm();
  {
    std::lock_guard<std::mutex> guard(in->record_lock);
    if (!in->first_critical.empty())
      violated("GLib reported a critical: " + in->first_critical);
  }

  // The input's objects go, so that their handlers cannot fire again.
  const int expected = finalised.load() + static_cast<int>(in->objects.size());
  g_clear_object(&in->host);
  for (GObject *object : in->objects)
    g_object_unref(object);
  while (finalised.load() != expected) {
    iterate_contexts(in);
    g_usleep(100);  // a condition polled; the watchdog bounds it
  }
  iterate_contexts(in);
  while (count_catch_up_threads() > 0)
    g_usleep(100);  // a condition polled; the watchdog bounds it
  g_main_context_pop_thread_default(main_context);
  for (GMainContext *context : in->contexts)
    g_main_context_unref(context);
  if (check_descriptors && count_descriptors() != before_descriptors) {
    violated("a descriptor was left open");
  }
  current = nullptr;
  for (Hook *hook : in->hooks)
    delete hook;
  delete in;
  g_unlink(path);
  g_autofree char *target = g_strconcat(path, ".target", nullptr);
  g_unlink(target);
  // A failed replacement leaves no temporary file behind (the plug-in's are
  // named audiod.conf.mirror-XXXXXX), nor does anything else.
  g_autoptr(GDir) dir = g_dir_open(base_dir, 0, nullptr);
  const char *left = dir != nullptr ? g_dir_read_name(dir) : nullptr;
  if (left != nullptr)
    violated(std::string("a file was left beside the configuration file: ") + left);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool ready = (main_thread = std::this_thread::get_id(), set_up_once(), warm_up(), true);
  (void)ready;
  input_began.store(g_get_monotonic_time());
  run_input(data, size);
  input_began.store(0);
  return 0;
}
