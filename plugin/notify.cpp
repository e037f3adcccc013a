// The change handler and its subscriptions, and the notifications that
// reach it in a thread that may not wait for its lock.
#include "notify.h"

#include "conf.h"

namespace {

// A notification that came while this thread was inside the handler, or
// while it ran start-up; @mark, the number it took then (writer_number()),
// under which start-up writes it.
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

GPtrArray *deferred_new()
{
  return g_ptr_array_new_with_free_func(deferred_free);
}

// While this thread runs the handler or start-up: the notifications
// deferred meanwhile (a GPtrArray of Deferred, made at the first), and the
// deferral of a run or start-up of this thread that this one runs within,
// restored when it ends. Each thread has its own, in a GPrivate, which
// unlike a thread_local links to no loader symbol.
struct Deferral {
  GPtrArray *deferred;
  Deferral *outer;
};
GPrivate deferral_here = G_PRIVATE_INIT(nullptr);

Deferral *deferral()
{
  return static_cast<Deferral *>(g_private_get(&deferral_here));
}

void deferral_begin(Deferral *inner)
{
  *inner = { nullptr, deferral() };
  g_private_set(&deferral_here, inner);
}

void deferral_end(Deferral *inner)
{
  g_private_set(&deferral_here, inner->outer);
  g_clear_pointer(&inner->deferred, g_ptr_array_unref);
}

// What the change @data (a Deferred) sets: its object's group (newly
// allocated), the key of its property, and the value the object holds now.
// FALSE for a property that is not mirrored (warned of when its type is
// not), or an object with no group. A WriterRead.
gboolean read_change(gpointer data, char **group, const char **key, GValue *value)
{
  const auto &change = *static_cast<const Deferred *>(data);
  const char *const *pair = conf_map_find(change.map, g_param_spec_get_name(change.pspec));
  g_autofree char *named = conf_group_name(change.object, change.map);
  const ConfRead read = pair != nullptr && named != nullptr ? conf_read_property(change.object, pair[0], value)
                                                            : ConfRead::no_property;
  if (read == ConfRead::unmirrored_type)
    g_log(nullptr, G_LOG_LEVEL_WARNING, "unknown spec value type\n");
  if (read != ConfRead::value)
    return FALSE;
  *group = static_cast<char *>(g_steal_pointer(&named));
  *key = pair[1];
  return TRUE;
}

}  // namespace

void on_property_notify(GObject *object, GParamSpec *pspec, gpointer user_data)
{
  const auto *map = static_cast<const char *const *>(user_data);
  if (Deferral *deferring = deferral()) {
    // Waiting for the lock would never end in a thread that holds it, and
    // could deadlock start-up.
    auto *later = g_new(Deferred, 1);
    *later = { G_OBJECT(g_object_ref(object)), g_param_spec_ref(pspec), map, writer_number() };
    if (deferring->deferred == nullptr)
      deferring->deferred = deferred_new();
    g_ptr_array_add(deferring->deferred, later);
    return;
  }
  Deferral here;
  deferral_begin(&here);
  Deferred change{ object, pspec, map, 0 };
  writer_change(read_change, &change);
  // Notifications that came meanwhile, and those that come while they are
  // written, in order, each a run of its own.
  for (guint i = 0; here.deferred != nullptr && i < here.deferred->len; i++)
    writer_change(read_change, g_ptr_array_index(here.deferred, i));
  deferral_end(&here);
}

guint64 notify_subscribe(GObject *object, const char *const *map)
{
  static const GQuark first_subscription = g_quark_from_static_string("audiod-plugin-first-subscription");
  g_signal_connect_data(object, "notify", G_CALLBACK(on_property_notify),
                        const_cast<char **>(map), nullptr, GConnectFlags(0));
  // Kept on the object, set by whichever subscription comes first.
  auto *mark = g_new(guint64, 1);
  *mark = writer_mark();
  if (!g_object_replace_qdata(object, first_subscription, nullptr, mark, g_free, nullptr))
    g_free(mark);
  return *static_cast<const guint64 *>(g_object_get_qdata(object, first_subscription));
}

StartupWork *notify_startup_begin(const char *path, guint64 *mark)
{
  StartupWork *work = writer_startup_begin(path, mark);
  deferral_begin(g_new(Deferral, 1));
  return work;
}

void notify_startup_held(StartupWork *work)
{
  // Taken over before they are read: reading them may hold back more.
  while (deferral()->deferred != nullptr) {
    g_autoptr(GPtrArray) held = static_cast<GPtrArray *>(g_steal_pointer(&deferral()->deferred));
    for (guint i = 0; i < held->len; i++) {
      auto *change = static_cast<Deferred *>(g_ptr_array_index(held, i));
      g_autofree char *group = nullptr;
      const char *key = nullptr;
      g_auto(GValue) value = G_VALUE_INIT;
      if (read_change(change, &group, &key, &value))
        startup_work_set(work, group, key, &value, change->mark);
    }
  }
}

void notify_startup_end(StartupWork *work)
{
  notify_startup_held(work);
  Deferral *held = deferral();
  deferral_end(held);
  g_free(held);
  writer_startup_end(work);
}
