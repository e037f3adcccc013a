// The one writer: its locks, the runs, the table of last writes, the queue
// of start-up's work, and the loads and replacements they all make.
#include "writer.h"

#include <mutex>
#include <vector>

#include "conf.h"
#include "conffile.h"
#include "dbusclient.h"
#include "prompt.h"

// GLib's locks are invisible to ThreadSanitizer: the writer tells it what
// conf_mutex orders.
#ifdef __SANITIZE_THREAD__
#include <sanitizer/tsan_interface.h>
#define TELL_THREAD_SANITIZER(annotation, mutex) annotation(mutex)
#else
#define TELL_THREAD_SANITIZER(annotation, mutex)
#endif

namespace {

GMutex conf_mutex;
// A standard mutex, which ThreadSanitizer sees, as it does not see GLib's.
std::mutex state_mutex;
// Set in the thread that holds conf_mutex: a start-up nested in its run
// leaves its work to that run, as trying a GMutex its own thread holds is
// undefined.
GPrivate holding = G_PRIVATE_INIT(nullptr);
// Under state_mutex:
const char *conf_path;
guint64 runs;
guint startups;
GHashTable *last_writes;  // "path\ngroup\nkey" -> the number (a guint64)
GQueue queue = G_QUEUE_INIT;

// Under state_mutex, while a start-up is pending: the table's entry for
// @key of @group of the file at @path, made when @make; NULL for none.
guint64 *last_write(const char *path, const char *group, const char *key, bool make)
{
  g_autofree char *written = g_strconcat(path, "\n", group, "\n", key, nullptr);
  auto *last = static_cast<guint64 *>(g_hash_table_lookup(last_writes, written));
  if (last == nullptr && make)
    g_hash_table_insert(last_writes, g_steal_pointer(&written), last = g_new0(guint64, 1));
  return last;
}

// Records that a write numbered @number made @key of @group of the file at
// @path, while a start-up is pending.
void record_write(const char *path, const char *group, const char *key, guint64 number)
{
  std::lock_guard<std::mutex> locked(state_mutex);
  if (startups > 0) {
    guint64 *last = last_write(path, group, key, true);
    *last = MAX(*last, number);
  }
}

// Whether a write numbered above @mark made @key of @group of @path.
bool written_since(const char *path, const char *group, const char *key, guint64 mark)
{
  std::lock_guard<std::mutex> locked(state_mutex);
  const guint64 *last = last_write(path, group, key, false);
  return last != nullptr && *last > mark;
}

// The same of @work's file since its mark; a ConfKeep.
gboolean written_since_work(const char *group, const char *key, gpointer work)
{
  const auto *of = static_cast<const StartupWork *>(work);
  return written_since(of->path, group, key, of->mark);
}

// What applied work tells once conf_mutex is released, in order: each
// message (taken over), or, where the text is NULL, the daemon's prompt, as
// start-up makes it after a write, wanting no report of its outcome.
struct Told {
  GLogLevelFlags level;
  char *text;
};

void tell(GArray *told, GLogLevelFlags level, char *text)
{
  const Told one{ level, text };
  g_array_append_val(told, one);
}

// The load of a change (@reconcile FALSE) or a reconcile of the file at
// @path: NULL when it does not load, with @warning set for a change, the
// reconcile's message told. A change does not load a missing file, nor an
// empty one, which is being rewritten in place; a reconcile loads a missing
// file as empty, to create it, and leaves any other that does not load as
// it is, as rewriting it from a partial load would lose what was not read.
GKeyFile *load(bool reconcile, const char *path, Place *found, char **warning, GArray *told)
{
  g_autoptr(GKeyFile) key_file = g_key_file_new();
  g_autoptr(GError) error = nullptr;
  if (conffile_load(key_file, path, reconcile ? CONFFILE_LOAD_NONE : CONFFILE_LOAD_EMPTY_IS_ERROR,
                    found, &error))
    return static_cast<GKeyFile *>(g_steal_pointer(&key_file));
  if (!reconcile) {
    *warning = g_strdup_printf("Failed to read conf file; error %s\n", error->message);
    return nullptr;
  }
  tell(told, G_LOG_LEVEL_INFO, g_strdup_printf("Failed to read '%s': error %s\n", path, error->message));
  const bool missing = g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT);
  return missing ? static_cast<GKeyFile *>(g_steal_pointer(&key_file)) : nullptr;
}

// Serialises @key_file and replaces the file with it; FALSE, with @warning,
// when the file is left as it was.
gboolean replace(GKeyFile *key_file, const char *path, const Place *found, char **warning)
{
  g_autoptr(GError) error = nullptr;
  gsize length = 0;
  g_autofree char *data = g_key_file_to_data(key_file, &length, &error);
  if (data == nullptr)
    *warning = g_strdup_printf("Failed key file to data, with error %s\n", error->message);
  else if (!conffile_replace(path, found, data, length, &error))
    *warning = g_strdup_printf("Failed to set contents full, with error %s\n", error->message);
  return *warning == nullptr;
}

// Under conf_mutex: @work's reconcile, then its items, each by the rule.
void apply(StartupWork *work, GArray *told)
{
  const char *path = work->path;
  g_auto(Place) found = NO_PLACE;
  char *warning = nullptr;
  g_autoptr(GKeyFile) key_file = load(work->reconcile, path, &found, &warning, told);
  // What a crash left beside the file, old enough that no writer still
  // needs it.
  const guint removed = work->reconcile ? conffile_remove_leftovers(&found, 60) : 0;
  if (removed > 0)
    tell(told, G_LOG_LEVEL_DEBUG, g_strdup_printf("Removed leftover temporary files: %u", removed));
  if (key_file == nullptr) {
    if (warning != nullptr)
      tell(told, G_LOG_LEVEL_WARNING, warning);
    return;
  }
  gboolean changed = work->reconcile &&
                     conf_reshape(&key_file, work->n_channels, work->n_devices, written_since_work, work);
  // Each value the file holds from here is recorded as its mark's, so that
  // work read before it does not undo it: at once where the file held it
  // already, else once the file is replaced.
  std::vector<const StartupItem *> set;
  for (guint i = 0; i < work->items->len; i++) {
    auto &item = g_array_index(work->items, StartupItem, i);
    if (item.key == nullptr)
      tell(told, G_LOG_LEVEL_WARNING, g_strdup(item.group));
    if (item.key == nullptr || written_since(path, item.group, item.key, item.mark))
      continue;
    if (conf_differs(key_file, item.group, item.key, &item.value)) {
      conf_store_value(key_file, item.group, item.key, &item.value);
      set.push_back(&item);
    } else {
      record_write(path, item.group, item.key, item.mark);
    }
  }
  if (!changed && set.empty())
    return;
  // The daemon is asked to reread even when the write failed.
  if (replace(key_file, path, &found, &warning)) {
    for (const StartupItem *item : set)
      record_write(path, item->group, item->key, item->mark);
  } else {
    tell(told, G_LOG_LEVEL_WARNING, warning);
  }
  tell(told, G_LOG_LEVEL_DEBUG, nullptr);
}

// The next work queued; when there is none, releases conf_mutex, before
// the queue's lock, so that work pushed after this look finds it free.
StartupWork *next_or_release()
{
  std::lock_guard<std::mutex> locked(state_mutex);
  auto *work = static_cast<StartupWork *>(g_queue_pop_head(&queue));
  if (work == nullptr) {
    g_private_set(&holding, nullptr);
    TELL_THREAD_SANITIZER(__tsan_release, &conf_mutex);
    g_mutex_unlock(&conf_mutex);
  }
  return work;
}

// The unlock: applies the start-up work queued while conf_mutex was held,
// releases it, then logs and prompts for that work, as start-up would.
void release()
{
  g_autoptr(GArray) told = g_array_new(FALSE, FALSE, sizeof(Told));
  while (StartupWork *work = next_or_release()) {
    if (work->reconcile || work->items->len > 0)
      apply(work, told);
    if (work->last) {
      std::lock_guard<std::mutex> locked(state_mutex);
      if (--startups == 0)
        g_hash_table_remove_all(last_writes);
    }
    startup_work_free(work);
  }
  for (guint i = 0; i < told->len; i++) {
    g_autofree char *text = g_array_index(told, Told, i).text;
    if (text != nullptr)
      g_log(nullptr, g_array_index(told, Told, i).level, "%s", text);
    else
      dbusclient_call_settings_updated(nullptr);
  }
}

// Queues @work, taken over, and applies it at once when conf_mutex is free.
void hand_over(StartupWork *work)
{
  {
    std::lock_guard<std::mutex> locked(state_mutex);
    g_queue_push_tail(&queue, work);
  }
  if (g_private_get(&holding) != nullptr || !g_mutex_trylock(&conf_mutex))
    return;
  TELL_THREAD_SANITIZER(__tsan_acquire, &conf_mutex);
  g_private_set(&holding, &conf_mutex);
  release();
}

// Under conf_mutex: run @run of the change handler, as writer_change() says.
void change(WriterRead read, gpointer data, guint64 run)
{
  const char *path = nullptr;
  {
    std::lock_guard<std::mutex> locked(state_mutex);
    path = conf_path;
  }
  g_auto(Place) found = NO_PLACE;
  g_autofree char *warning = nullptr;
  g_autoptr(GKeyFile) key_file = load(false, path, &found, &warning, nullptr);
  g_autofree char *group = nullptr;
  const char *key = nullptr;
  g_auto(GValue) value = G_VALUE_INIT;
  if (key_file != nullptr && read(data, &group, &key, &value)) {
    conf_store_value(key_file, group, key, &value);
    if (replace(key_file, path, &found, &warning)) {
      record_write(path, group, key, run);
      dbusclient_prompt_after_write();
    }
  }
  if (warning != nullptr)
    g_log(nullptr, G_LOG_LEVEL_WARNING, "%s", warning);
}

}  // namespace

void writer_change(WriterRead read, gpointer data)
{
  const guint64 run = writer_number();
  g_mutex_lock(&conf_mutex);
  TELL_THREAD_SANITIZER(__tsan_acquire, &conf_mutex);
  g_private_set(&holding, &conf_mutex);
  change(read, data, run);
  release();
}

guint64 writer_mark(void)
{
  std::lock_guard<std::mutex> locked(state_mutex);
  return runs;
}

guint64 writer_number(void)
{
  std::lock_guard<std::mutex> locked(state_mutex);
  return ++runs;
}

StartupWork *writer_startup_begin(const char *path, guint64 *mark)
{
  std::lock_guard<std::mutex> locked(state_mutex);
  conf_path = path;
  if (startups++ == 0 && last_writes == nullptr)
    last_writes = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  *mark = runs;
  return startup_work_new(runs, path);
}

StartupWork *writer_startup_reconcile(StartupWork *work, guint n_channels, guint n_devices)
{
  StartupWork *next = startup_work_new(work->mark, work->path);
  work->reconcile = true;
  work->n_channels = n_channels;
  work->n_devices = n_devices;
  hand_over(work);
  return next;
}

void writer_startup_end(StartupWork *work)
{
  work->last = true;
  hand_over(work);
}
