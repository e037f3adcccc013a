// The change handler and its subscriptions; what it wrote while start-up
// watched, and the write of the changes it missed.
#include "notify.h"

#include <atomic>

#include <glib-object.h>
#if defined(__SANITIZE_THREAD__)
#define NOTIFY_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NOTIFY_THREAD_SANITIZER 1
#endif
#endif
#ifdef NOTIFY_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

#include "conf.h"
#include "conffile.h"
#include "dbusclient.h"

struct NotifyWrites {
  std::atomic<int> references;
  // The watches of the group begun so far.
  std::atomic<guint> watches;
  // For each key, by the map's pairs, the watches begun when the handler
  // last wrote it, 0 for never: set by the handler and read by the write of
  // missed changes, both under conf_mutex.
  std::atomic<guint> written[CONF_MAX_PAIRS];
};

struct NotifyWatch {
  GObject *object;
  NotifyWrites *writes;
  guint number;  // counted in the group, from 1
};

namespace {

// Serialises whole runs of the change handler (load, write and prompt) and
// the write of the changes it missed.
GMutex conf_mutex;

// A record goes from start-up to the handlers through the objects' data,
// whose locks are GLib's, which ThreadSanitizer does not see: these tell it
// that what start-up wrote before handing it over is there for the taker.
void hand_over(NotifyWrites *writes)
{
#ifdef NOTIFY_THREAD_SANITIZER
  __tsan_release(writes);
#else
  (void)writes;
#endif
}

void take_over(NotifyWrites *writes)
{
#ifdef NOTIFY_THREAD_SANITIZER
  __tsan_acquire(writes);
#else
  (void)writes;
#endif
}

// Where an object's watch keeps its NotifyWrites.
GQuark writes_quark()
{
  return g_quark_from_static_string("audio-service-plugin-audiod-writes");
}

// For g_object_dup_qdata(), which calls it with NULL when the object has
// no record.
gpointer ref_writes(gpointer data, gpointer)
{
  auto *writes = static_cast<NotifyWrites *>(data);
  if (writes == nullptr)
    return nullptr;
  take_over(writes);
  return notify_writes_ref(writes);
}

// The objects' data's destroy notifier.
void release_writes(gpointer writes)
{
  notify_writes_unref(static_cast<NotifyWrites *>(writes));
}

// Marks the key at @index as written for @object, when start-up watches it.
// Called under conf_mutex.
void note_written(GObject *object, guint index)
{
  g_autoptr(NotifyWrites) writes =
      static_cast<NotifyWrites *>(g_object_dup_qdata(object, writes_quark(), ref_writes, nullptr));
  if (writes != nullptr)
    writes->written[index].store(writes->watches.load(std::memory_order_relaxed),
                                 std::memory_order_relaxed);
}

// Under conf_mutex, and calling nothing of the host's: writes what of
// @missed the handler has not written since. TRUE when it set a key; what
// went wrong goes to @warning, for the caller to log once it has released
// the lock.
gboolean write_missed_locked(GPtrArray *missed, char **warning)
{
  g_autoptr(GKeyFile) key_file = g_key_file_new();
  g_autoptr(ConffilePlace) found = nullptr;
  g_autoptr(GError) error = nullptr;
  if (!conffile_load(key_file, conf_path.load(), CONFFILE_LOAD_EMPTY_IS_ERROR, &found, &error)) {
    *warning = g_strdup_printf("Failed to read conf file; error %s\n", error->message);
    return FALSE;
  }
  gboolean stored = FALSE;
  for (guint i = 0; i < missed->len; i++) {
    const auto *change = static_cast<const NotifyMissed *>(g_ptr_array_index(missed, i));
    if (change->writes->written[change->index].load(std::memory_order_relaxed) >= change->since)
      continue;
    conf_store_value(key_file, change->group, change->key, &change->value);
    stored = TRUE;
  }
  if (stored)
    conf_replace(key_file, found, warning);
  return stored;
}

// Logs what went wrong and prompts the daemon after a write, as start-up
// does: whatever the write's outcome, and wanting no report of the call's.
void report_missed_write(gboolean stored, const char *warning)
{
  if (warning != nullptr)
    g_log(nullptr, G_LOG_LEVEL_WARNING, "%s", warning);
  if (stored)
    dbusclient_call_settings_updated(nullptr);
}

// Writes @missed under conf_mutex, which the caller holds; releases it, then
// logs and prompts.
void write_missed_and_unlock(GPtrArray *missed)
{
  g_autofree char *warning = nullptr;
  const gboolean stored = write_missed_locked(missed, &warning);
  g_mutex_unlock(&conf_mutex);
  report_missed_write(stored, warning);
}

// The write of missed changes, when the lock was busy at start-up.
struct MissedWrite {
  GPtrArray *missed;
  GPtrArray *watches;     // freed in start-up's context
  GMainContext *context;  // start-up's thread-default context
};

void missed_write_free(MissedWrite *job)
{
  g_ptr_array_unref(job->missed);
  g_main_context_unref(job->context);
  g_free(job);
}

gboolean free_watches(gpointer watches)
{
  g_ptr_array_unref(static_cast<GPtrArray *>(watches));
  return G_SOURCE_REMOVE;
}

gpointer write_missed_in_thread(gpointer data)
{
  auto *job = static_cast<MissedWrite *>(data);
  g_mutex_lock(&conf_mutex);
  write_missed_and_unlock(job->missed);
  // Always through a source: g_main_context_invoke() would run it here,
  // should nobody be iterating the context at that moment, and the last
  // reference to a host object would then go in a thread of the plug-in's.
  GSource *source = g_idle_source_new();
  g_source_set_callback(source, free_watches, job->watches, nullptr);
  g_source_attach(source, job->context);
  g_source_unref(source);
  missed_write_free(job);
  return nullptr;
}

// How often start-up's context tries the lock again when no thread could be
// started to wait for it.
constexpr guint RETRY_INTERVAL_MS = 10;

gboolean retry_missed_write(gpointer data)
{
  auto *job = static_cast<MissedWrite *>(data);
  if (!g_mutex_trylock(&conf_mutex))
    return G_SOURCE_CONTINUE;
  write_missed_and_unlock(job->missed);
  g_ptr_array_unref(job->watches);
  missed_write_free(job);
  return G_SOURCE_REMOVE;
}

} // namespace

void on_property_notify(GObject *object, GParamSpec *pspec, gpointer user_data)
{
  const auto *map = static_cast<const char *const *>(user_data);

  // Taken first and released last: declared first, so cleaned up last.
  G_GNUC_UNUSED g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&conf_mutex);
  g_autoptr(GKeyFile) key_file = g_key_file_new();
  g_autoptr(ConffilePlace) found = nullptr;
  g_autoptr(GError) error = nullptr;
  // Every notification loads the file, so a missing one is reported even
  // for a property that is not mirrored; it is not created here. An empty
  // file is one being rewritten in place: rebuilding it from one key would
  // lose every other.
  if (!conffile_load(key_file, conf_path.load(), CONFFILE_LOAD_EMPTY_IS_ERROR, &found, &error)) {
    g_log(nullptr, G_LOG_LEVEL_WARNING, "Failed to read conf file; error %s\n", error->message);
    return;
  }

  g_autofree char *group = conf_group_name(object, map);
  if (group == nullptr)
    return;
  const char *property = g_param_spec_get_name(pspec);
  const char *const *pair = conf_map_find(map, property);
  if (pair == nullptr)
    return;
  // Set whether or not the file already held the value.
  g_auto(GValue) value = G_VALUE_INIT;
  const ConfRead read = conf_read_property(object, property, &value);
  if (read == ConfRead::unmirrored_type)
    g_log(nullptr, G_LOG_LEVEL_WARNING, "unknown spec value type\n");
  if (read != ConfRead::value)
    return;
  conf_store_value(key_file, group, pair[1], &value);
  if (!conf_write(key_file, found))
    return;
  note_written(object, conf_pair_index(map, pair));

  if (dbusclient_get_audiod_on_bus()) {
    g_log(nullptr, G_LOG_LEVEL_DEBUG, "Prompting audiod to reread its conf file");
    dbusclient_call_settings_updated(&error);
    if (error != nullptr)
      g_log(nullptr, G_LOG_LEVEL_WARNING, "Failed SettingsUpdated method call; error %s\n",
            error->message);
  }
}

void notify_subscribe(GObject *object, const char *const *map)
{
  g_signal_connect_data(object, "notify", G_CALLBACK(on_property_notify),
                        const_cast<char **>(map), nullptr, GConnectFlags(0));
}

NotifyWrites *notify_writes_ref(NotifyWrites *writes)
{
  writes->references.fetch_add(1, std::memory_order_relaxed);
  return writes;
}

NotifyWrites *notify_writes_new(void)
{
  return new NotifyWrites{ { 1 }, { 0 }, {} };
}

void notify_writes_unref(NotifyWrites *writes)
{
  if (writes->references.fetch_sub(1, std::memory_order_acq_rel) == 1)
    delete writes;
}

NotifyWatch *notify_watch_writes(GObject *object, NotifyWrites *writes)
{
  auto *watch = g_new(NotifyWatch, 1);
  watch->object = G_OBJECT(g_object_ref(object));
  watch->writes = notify_writes_ref(writes);
  watch->number = writes->watches.fetch_add(1, std::memory_order_relaxed) + 1;
  hand_over(writes);
  g_object_set_qdata_full(object, writes_quark(), notify_writes_ref(writes), release_writes);
  return watch;
}

void notify_watch_free(gpointer data)
{
  auto *watch = static_cast<NotifyWatch *>(data);
  // Only this watch's record: a later start-up may have replaced it.
  GDestroyNotify release = nullptr;
  if (g_object_replace_qdata(watch->object, writes_quark(), watch->writes, nullptr, nullptr,
                             &release) &&
      release != nullptr)
    release(watch->writes);
  notify_writes_unref(watch->writes);
  g_object_unref(watch->object);
  g_free(watch);
}

NotifyMissed *notify_missed_new(const NotifyWatch *watch, const char *group, const char *key,
                                guint index, const GValue *value)
{
  auto *missed = g_new0(NotifyMissed, 1);
  missed->group = g_strdup(group);
  missed->key = key;
  missed->index = index;
  g_value_init(&missed->value, G_VALUE_TYPE(value));
  g_value_copy(value, &missed->value);
  missed->writes = notify_writes_ref(watch->writes);
  missed->since = watch->number;
  return missed;
}

void notify_missed_free(gpointer data)
{
  auto *missed = static_cast<NotifyMissed *>(data);
  g_free(missed->group);
  g_value_unset(&missed->value);
  notify_writes_unref(missed->writes);
  g_free(missed);
}

void notify_write_missed(GPtrArray *missed, GPtrArray *watches)
{
  if (g_mutex_trylock(&conf_mutex)) {
    write_missed_and_unlock(missed);
    g_ptr_array_unref(missed);
    g_ptr_array_unref(watches);
    return;
  }
  auto *job = g_new(MissedWrite, 1);
  *job = { missed, watches, g_main_context_ref_thread_default() };
  GThread *thread = g_thread_try_new("audiod-catch-up", write_missed_in_thread, job, nullptr);
  if (thread != nullptr) {
    g_thread_unref(thread);
    return;
  }
  // Waiting here could deadlock with a handler that waits for this thread.
  GSource *retry = g_timeout_source_new(RETRY_INTERVAL_MS);
  g_source_set_callback(retry, retry_missed_write, job, nullptr);
  g_source_attach(retry, job->context);
  g_source_unref(retry);
}
