// Start-up's work: its items, made and freed.
#include "startup_work.h"

namespace {

void item_clear(gpointer data)
{
  auto *item = static_cast<StartupItem *>(data);
  g_free(item->group);
  if (G_IS_VALUE(&item->value))
    g_value_unset(&item->value);
}

}  // namespace

StartupWork *startup_work_new(guint64 mark, const char *path)
{
  auto *work = g_new0(StartupWork, 1);
  work->path = path;
  work->mark = mark;
  work->items = g_array_new(FALSE, TRUE, sizeof(StartupItem));
  g_array_set_clear_func(work->items, item_clear);
  return work;
}

void startup_work_free(StartupWork *work)
{
  g_array_unref(work->items);
  g_free(work);
}

void startup_work_set(StartupWork *work, const char *group, const char *key, const GValue *value,
                      guint64 mark)
{
  StartupItem item{ g_strdup(group), key, G_VALUE_INIT, mark };
  if (value != nullptr)
    g_value_copy(value, g_value_init(&item.value, G_VALUE_TYPE(value)));
  g_array_append_val(work->items, item);
}

void startup_work_warn(StartupWork *work, char *warning)
{
  startup_work_set(work, warning, nullptr, nullptr, 0);
  g_free(warning);
}
