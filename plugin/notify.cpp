// The change handler and its subscriptions, the notifications that re-enter
// it, and the write of the changes it missed.
#include "notify.h"

#include <atomic>

// GLib's locks are invisible to ThreadSanitizer: this tells it what the
// handler's lock orders (the table of last writes, the batches left).
#ifdef __SANITIZE_THREAD__
#include <sanitizer/tsan_interface.h>
#define TELL_THREAD_SANITIZER(annotation) annotation(&conf_mutex)
#else
#define TELL_THREAD_SANITIZER(annotation)
#endif

#include "conf.h"
#include "conffile.h"
#include "dbusclient.h"

struct NotifyMissed {
  char *group;
  const char *key;
  GValue value;
  guint64 mark;
};

namespace {

// Serialises whole runs of the change handler (load, write and prompt) and
// the write of the changes it missed.
GMutex conf_mutex;

gboolean conf_trylock(void)
{
  if (!g_mutex_trylock(&conf_mutex))
    return FALSE;
  TELL_THREAD_SANITIZER(__tsan_acquire);
  return TRUE;
}

// The handler's runs, counted from 1: a run takes its number when it
// begins, before it reads; a subscription takes the count once connected.
// A run numbered above an object's mark began after its subscription.
std::atomic<guint64> handler_runs{ 0 };

// Start-ups whose missed changes are not yet written; while there are any,
// the handler keeps in last_writes, for each "group\nkey" it wrote, the
// highest number of a run that wrote it. Under conf_mutex.
std::atomic<int> catch_ups{ 0 };
GHashTable *last_writes;

// Missed changes that start-up left to the lock's holder, the latest first.
struct LeftBatch {
  GPtrArray *missed;
  LeftBatch *next;
};
std::atomic<LeftBatch *> left_to_holder{ nullptr };

// Under conf_mutex: the highest number of a run that wrote @key of @group
// while a catch-up was pending, 0 for none.
guint64 last_write(const char *group, const char *key)
{
  g_autofree char *written = g_strconcat(group, "\n", key, nullptr);
  const auto *run =
      last_writes != nullptr ? static_cast<guint64 *>(g_hash_table_lookup(last_writes, written)) : nullptr;
  return run != nullptr ? *run : 0;
}

// Under conf_mutex: stores in @key_file each change of @missed that no run
// which began after its object's subscription has written since. TRUE
// when it stored one.
gboolean store_unwritten(GKeyFile *key_file, GPtrArray *missed)
{
  gboolean stored = FALSE;
  for (guint i = 0; i < missed->len; i++) {
    const auto *change = static_cast<const NotifyMissed *>(g_ptr_array_index(missed, i));
    if (last_write(change->group, change->key) > change->mark)
      continue;
    conf_store_value(key_file, change->group, change->key, &change->value);
    stored = TRUE;
  }
  return stored;
}

// Under conf_mutex: stores in @key_file (NULL: nowhere) the batches from
// @batch on, the earliest (the stack's bottom) first, freeing them and
// ending their catch-ups. TRUE when it stored a change.
gboolean store_batches(GKeyFile *key_file, LeftBatch *batch)
{
  if (batch == nullptr)
    return FALSE;
  gboolean stored = store_batches(key_file, batch->next);
  if (key_file != nullptr && store_unwritten(key_file, batch->missed))
    stored = TRUE;
  g_ptr_array_unref(batch->missed);
  g_free(batch);
  catch_ups.fetch_sub(1);
  return stored;
}

// Under conf_mutex, calling nothing of the host's: writes the changes left
// to the holder. TRUE when it set a key; what went wrong goes to @warning,
// to be logged once the lock is released.
gboolean write_left_locked(char **warning)
{
  LeftBatch *left = left_to_holder.exchange(nullptr);
  if (left == nullptr)
    return FALSE;
  g_autoptr(GKeyFile) key_file = g_key_file_new();
  g_autoptr(ConffilePlace) found = nullptr;
  g_autoptr(GError) error = nullptr;
  if (!conffile_load(key_file, conf_path.load(), CONFFILE_LOAD_EMPTY_IS_ERROR, &found, &error)) {
    *warning = g_strdup_printf("Failed to read conf file; error %s\n", error->message);
    g_clear_pointer(&key_file, g_key_file_unref);
  }
  const gboolean stored = store_batches(key_file, left);
  if (stored)
    conf_replace(key_file, found, warning);
  return stored;
}

// Whether start-up left changes to the holder, asked once the lock is
// released: a read-modify-write, ordered with start-up's push, so either it
// sees the push or start-up's try for the lock comes after the release.
bool anything_left()
{
  LeftBatch *seen = nullptr;
  left_to_holder.compare_exchange_strong(seen, nullptr);
  return seen != nullptr;
}

// conf_mutex, held: released by conf_unlock(), which first writes what was
// left to the holder and, once unlocked, logs and prompts for it and looks
// again for what was left meanwhile.
typedef GMutex ConfLock;

ConfLock *conf_lock()
{
  g_mutex_lock(&conf_mutex);
  TELL_THREAD_SANITIZER(__tsan_acquire);
  return &conf_mutex;
}

void conf_unlock(ConfLock *lock)
{
  do {
    g_autofree char *warning = nullptr;
    const gboolean stored = write_left_locked(&warning);
    TELL_THREAD_SANITIZER(__tsan_release);
    g_mutex_unlock(lock);
    // Logged and prompted as start-up does after its writes: whatever the
    // write's outcome, and wanting no report of the call's.
    if (warning != nullptr)
      g_log(nullptr, G_LOG_LEVEL_WARNING, "%s", warning);
    if (stored)
      dbusclient_call_settings_updated(nullptr);
  } while (anything_left() && conf_trylock());
}

G_DEFINE_AUTOPTR_CLEANUP_FUNC(ConfLock, conf_unlock)

// Under conf_mutex: run @run wrote @key of @group.
void note_written(const char *group, const char *key, guint64 run)
{
  if (catch_ups.load() == 0) {
    g_clear_pointer(&last_writes, g_hash_table_unref);
    return;
  }
  if (last_writes == nullptr)
    last_writes = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  auto *last = g_new(guint64, 1);
  *last = MAX(run, last_write(group, key));
  g_hash_table_replace(last_writes, g_strconcat(group, "\n", key, nullptr), last);
}

// A notification that came while this thread was inside the handler, or
// while it ran start-up; @mark, the runs begun by then.
struct Deferred {
  GObject *object;
  GParamSpec *pspec;
  const char *const *map;
  guint64 mark;
};

void deferred_free(gpointer data)
{
  auto *deferred = static_cast<Deferred *>(data);
  g_object_unref(deferred->object);
  g_param_spec_unref(deferred->pspec);
  g_free(deferred);
}

// While this thread runs the handler or start-up: the notifications
// deferred meanwhile (a GPtrArray of Deferred). Each thread has its own, in
// a GPrivate, which unlike a thread_local links to no loader symbol.
GPrivate deferred_here = G_PRIVATE_INIT(nullptr);

// conf_read_change(), warning of a type that is not mirrored.
gboolean read_change(GObject *object, GParamSpec *pspec, const char *const *map, char **group,
                     const char **key, GValue *value)
{
  const ConfRead read = conf_read_change(object, g_param_spec_get_name(pspec), map, group, key, value);
  if (read == ConfRead::unmirrored_type)
    g_log(nullptr, G_LOG_LEVEL_WARNING, "unknown spec value type\n");
  return read == ConfRead::value;
}

// One run of the handler: @pspec's property of @object written to the file.
void write_change(GObject *object, GParamSpec *pspec, const char *const *map)
{
  const guint64 run = handler_runs.fetch_add(1) + 1;

  // Taken first and released last: declared first, so cleaned up last.
  G_GNUC_UNUSED g_autoptr(ConfLock) lock = conf_lock();
  g_autoptr(GKeyFile) key_file = g_key_file_new();
  g_autoptr(ConffilePlace) found = nullptr;
  g_autoptr(GError) error = nullptr;
  // Every notification loads the file, so a missing one is reported even
  // for a property that is not mirrored; it is not created here. An empty
  // file is one being rewritten in place, not to be rebuilt from one key.
  if (!conffile_load(key_file, conf_path.load(), CONFFILE_LOAD_EMPTY_IS_ERROR, &found, &error)) {
    g_log(nullptr, G_LOG_LEVEL_WARNING, "Failed to read conf file; error %s\n", error->message);
    return;
  }

  g_autofree char *group = nullptr;
  const char *key = nullptr;
  g_auto(GValue) value = G_VALUE_INIT;
  if (!read_change(object, pspec, map, &group, &key, &value))
    return;
  // Set whether or not the file already held the value.
  conf_store_value(key_file, group, key, &value);
  if (!conf_write(key_file, found))
    return;
  note_written(group, key, run);

  if (dbusclient_get_audiod_on_bus()) {
    g_log(nullptr, G_LOG_LEVEL_DEBUG, "Prompting audiod to reread its conf file");
    dbusclient_call_settings_updated(&error);
    if (error != nullptr)
      g_log(nullptr, G_LOG_LEVEL_WARNING, "Failed SettingsUpdated method call; error %s\n",
            error->message);
  }
}

} // namespace

void on_property_notify(GObject *object, GParamSpec *pspec, gpointer user_data)
{
  const auto *map = static_cast<const char *const *>(user_data);
  if (auto *deferred = static_cast<GPtrArray *>(g_private_get(&deferred_here))) {
    // Waiting for the lock would never end in a thread that holds it, and
    // could deadlock start-up.
    auto *later = g_new(Deferred, 1);
    *later = { G_OBJECT(g_object_ref(object)), g_param_spec_ref(pspec), map, handler_runs.load() };
    g_ptr_array_add(deferred, later);
    return;
  }
  g_autoptr(GPtrArray) deferred = g_ptr_array_new_with_free_func(deferred_free);
  g_private_set(&deferred_here, deferred);
  write_change(object, pspec, map);
  // Notifications that came meanwhile, and those that come while they are
  // written, in order.
  for (guint i = 0; i < deferred->len; i++) {
    const auto *next = static_cast<const Deferred *>(g_ptr_array_index(deferred, i));
    write_change(next->object, next->pspec, next->map);
  }
  g_private_set(&deferred_here, nullptr);
}

guint64 notify_subscribe(GObject *object, const char *const *map)
{
  g_signal_connect_data(object, "notify", G_CALLBACK(on_property_notify),
                        const_cast<char **>(map), nullptr, GConnectFlags(0));
  return handler_runs.load();
}

void notify_catch_up_begin(void)
{
  catch_ups.fetch_add(1);
}

void notify_startup_begin(void)
{
  g_private_set(&deferred_here, g_ptr_array_new_with_free_func(deferred_free));
}

void notify_missed_held_back(GPtrArray *missed)
{
  // Taken over first: reading them may hold back more.
  g_autoptr(GPtrArray) held = static_cast<GPtrArray *>(g_private_get(&deferred_here));
  g_private_set(&deferred_here, g_ptr_array_new_with_free_func(deferred_free));
  for (guint i = 0; i < held->len; i++) {
    const auto *change = static_cast<const Deferred *>(g_ptr_array_index(held, i));
    g_autofree char *group = nullptr;
    const char *key = nullptr;
    g_auto(GValue) value = G_VALUE_INIT;
    if (read_change(change->object, change->pspec, change->map, &group, &key, &value))
      g_ptr_array_add(missed, notify_missed_new(group, key, &value, change->mark));
  }
}

void notify_startup_end(void)
{
  GPtrArray *held;
  while ((held = static_cast<GPtrArray *>(g_private_get(&deferred_here)))->len > 0) {
    GPtrArray *missed = g_ptr_array_new_with_free_func(notify_missed_free);
    notify_missed_held_back(missed);
    notify_catch_up_begin();
    notify_write_missed(missed);
  }
  g_private_set(&deferred_here, nullptr);
  g_ptr_array_unref(held);
}

NotifyMissed *notify_missed_new(const char *group, const char *key, const GValue *value,
                                guint64 mark)
{
  auto *missed = g_new(NotifyMissed, 1);
  *missed = { g_strdup(group), key, G_VALUE_INIT, mark };
  g_value_copy(value, g_value_init(&missed->value, G_VALUE_TYPE(value)));
  return missed;
}

void notify_missed_free(gpointer data)
{
  auto *missed = static_cast<NotifyMissed *>(data);
  g_free(missed->group);
  g_value_unset(&missed->value);
  g_free(missed);
}

void notify_write_missed(GPtrArray *missed)
{
  if (missed->len == 0) {
    g_ptr_array_unref(missed);
    catch_ups.fetch_sub(1);
    return;
  }
  auto *batch = g_new(LeftBatch, 1);
  *batch = { missed, left_to_holder.load() };
  while (!left_to_holder.compare_exchange_weak(batch->next, batch)) {
  }
  // After the push, which anything_left() is ordered with.
  if (conf_trylock())
    conf_unlock(&conf_mutex);
}
