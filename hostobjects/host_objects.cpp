// Object classes built at run time from a property list, and the usual
// channel, device and host classes built with them.
#include "host_objects.h"

#include <mutex>
#include <utility>

namespace {

struct FakeObject {
  GObject parent;
  GValue *values;
  std::mutex *lock;
  std::function<void(const char *)> *read_hook;
};

struct FakeObjectClass {
  GObjectClass parent;
  guint n_properties;
  GParamSpec **pspecs;
};

struct ClassData {
  std::vector<FakeProperty> properties;
};

FakeObjectClass *fake_object_class(gpointer instance)
{
  return reinterpret_cast<FakeObjectClass *>(G_OBJECT_GET_CLASS(instance));
}

GParamSpec *make_pspec(const FakeProperty &property)
{
  const GParamFlags flags = property.flags;
  const char *name = property.name;
  GType type = property.type;
  if (type == G_TYPE_INT)
    return g_param_spec_int(name, nullptr, nullptr, G_MININT, G_MAXINT, 0, flags);
  if (type == G_TYPE_UINT)
    return g_param_spec_uint(name, nullptr, nullptr, 0, G_MAXUINT, 0, flags);
  if (type == G_TYPE_INT64)
    return g_param_spec_int64(name, nullptr, nullptr, G_MININT64, G_MAXINT64, 0, flags);
  if (type == G_TYPE_BOOLEAN)
    return g_param_spec_boolean(name, nullptr, nullptr, FALSE, flags);
  if (type == G_TYPE_STRING)
    return g_param_spec_string(name, nullptr, nullptr, nullptr, flags);
  if (type == G_TYPE_DOUBLE)
    return g_param_spec_double(name, nullptr, nullptr, -G_MAXDOUBLE, G_MAXDOUBLE, 0, flags);
  if (G_TYPE_IS_ENUM(type)) {
    g_autoptr(GEnumClass) enum_class = static_cast<GEnumClass *>(g_type_class_ref(type));
    return g_param_spec_enum(name, nullptr, nullptr, type, enum_class->values[0].value, flags);
  }
  if (type == G_TYPE_POINTER)
    return g_param_spec_pointer(name, nullptr, nullptr, flags);
  if (G_TYPE_IS_BOXED(type))
    return g_param_spec_boxed(name, nullptr, nullptr, type, flags);
  g_error("fake objects cannot hold properties of type %s", g_type_name(type));
}

void fake_object_set_property(GObject *object, guint id, const GValue *value, GParamSpec *)
{
  auto *self = reinterpret_cast<FakeObject *>(object);
  std::lock_guard<std::mutex> guard(*self->lock);
  g_value_copy(value, g_value_reset(&self->values[id - 1]));
}

void fake_object_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
  auto *self = reinterpret_cast<FakeObject *>(object);
  // Outside the lock: the hook may set this object's properties.
  if (self->read_hook != nullptr)
    (*self->read_hook)(pspec->name);
  std::lock_guard<std::mutex> guard(*self->lock);
  g_value_copy(&self->values[id - 1], value);
}

gpointer fake_object_parent_class;

void fake_object_finalize(GObject *object)
{
  auto *self = reinterpret_cast<FakeObject *>(object);
  FakeObjectClass *klass = fake_object_class(object);
  for (guint i = 0; i < klass->n_properties; i++)
    g_value_unset(&self->values[i]);
  g_free(self->values);
  delete self->lock;
  delete self->read_hook;
  G_OBJECT_CLASS(fake_object_parent_class)->finalize(object);
}

void fake_object_class_init(gpointer g_class, gpointer class_data)
{
  auto *klass = static_cast<FakeObjectClass *>(g_class);
  auto *object_class = G_OBJECT_CLASS(g_class);
  auto *data = static_cast<ClassData *>(class_data);
  fake_object_parent_class = g_type_class_peek_parent(g_class);

  object_class->set_property = fake_object_set_property;
  object_class->get_property = fake_object_get_property;
  object_class->finalize = fake_object_finalize;

  klass->n_properties = data->properties.size();
  klass->pspecs = g_new0(GParamSpec *, klass->n_properties);
  for (guint i = 0; i < klass->n_properties; i++) {
    klass->pspecs[i] = make_pspec(data->properties[i]);
    g_object_class_install_property(object_class, i + 1, klass->pspecs[i]);
  }
}

void fake_object_init(GTypeInstance *instance, gpointer g_class)
{
  auto *self = reinterpret_cast<FakeObject *>(instance);
  auto *klass = static_cast<FakeObjectClass *>(g_class);
  self->lock = new std::mutex;
  self->read_hook = nullptr;
  self->values = g_new0(GValue, klass->n_properties);
  for (guint i = 0; i < klass->n_properties; i++) {
    g_value_init(&self->values[i], klass->pspecs[i]->value_type);
    g_param_value_set_default(klass->pspecs[i], &self->values[i]);
  }
}

void clear_object_slot(gpointer slot)
{
  g_clear_object(static_cast<GObject **>(slot));
}

void unref_if_object(gpointer object)
{
  if (object != nullptr)
    g_object_unref(object);
}

bool has_property_of_type(GObject *object, const char *name, GType type)
{
  GParamSpec *pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(object), name);
  return pspec != nullptr && pspec->value_type == type;
}

}  // namespace

GType fake_class(const char *type_name, const std::vector<FakeProperty> &properties)
{
  static std::mutex registry_lock;
  std::lock_guard<std::mutex> guard(registry_lock);
  GType type = g_type_from_name(type_name);
  if (type != 0)
    return type;

  // The class data lives as long as the type system, that is, for good.
  GTypeInfo info = {};
  info.class_size = sizeof(FakeObjectClass);
  info.class_init = fake_object_class_init;
  info.class_data = new ClassData{ properties };
  info.instance_size = sizeof(FakeObject);
  info.instance_init = fake_object_init;
  return g_type_register_static(G_TYPE_OBJECT, type_name, &info, GTypeFlags(0));
}

GType fake_class(const char *type_name, std::initializer_list<FakeProperty> properties)
{
  return fake_class(type_name, std::vector<FakeProperty>(properties));
}

void fake_object_on_read(GObject *object, std::function<void(const char *property)> hook)
{
  auto *self = reinterpret_cast<FakeObject *>(object);
  delete self->read_hook;
  self->read_hook = hook ? new std::function<void(const char *)>(std::move(hook)) : nullptr;
}

GType fake_encoding_get_type()
{
  static const GEnumValue values[] = {
    { 0, "FAKE_ENCODING_PCM", "pcm" },
    { 1, "FAKE_ENCODING_AAC", "aac" },
    { 0, nullptr, nullptr },
  };
  static GType type = g_enum_register_static("FakeEncoding", values);
  return type;
}

GType fake_channel_type()
{
  return fake_class("FakeChannel", { { "id", G_TYPE_INT },
                                     { "enabled", G_TYPE_BOOLEAN },
                                     { "nbr-of-channels", G_TYPE_INT },
                                     { "source", G_TYPE_STRING } });
}

GType fake_device_type()
{
  return fake_class("FakeDevice", { { "index", G_TYPE_INT },
                                    { "encoder-type", G_TYPE_STRING },
                                    { "nbr-of-channels", G_TYPE_INT },
                                    { "sample-rate", G_TYPE_INT },
                                    { "bit-rate", G_TYPE_INT } });
}

GType fake_host_type()
{
  return fake_class("FakeHost", { { "channels", G_TYPE_PTR_ARRAY },
                                  { "devices", G_TYPE_ARRAY } });
}

GObject *fake_channel_new(int id, gboolean enabled, int nbr_of_channels, const char *source)
{
  return G_OBJECT(g_object_new(fake_channel_type(), "id", id, "enabled", enabled,
                               "nbr-of-channels", nbr_of_channels, "source", source, nullptr));
}

GObject *fake_device_new(int index, const char *encoder_type, int nbr_of_channels,
                         int sample_rate, int bit_rate)
{
  return G_OBJECT(g_object_new(fake_device_type(), "index", index, "encoder-type", encoder_type,
                               "nbr-of-channels", nbr_of_channels, "sample-rate", sample_rate,
                               "bit-rate", bit_rate, nullptr));
}

GPtrArray *fake_channel_array(const std::vector<GObject *> &channels)
{
  GPtrArray *array = g_ptr_array_new_with_free_func(unref_if_object);
  for (GObject *channel : channels)
    g_ptr_array_add(array, channel);
  return array;
}

GArray *fake_device_array(const std::vector<GObject *> &devices)
{
  GArray *array = g_array_new(FALSE, FALSE, sizeof(GObject *));
  g_array_set_clear_func(array, clear_object_slot);
  for (GObject *device : devices)
    g_array_append_val(array, device);
  return array;
}

FakeHost::FakeHost(std::vector<GObject *> channels_in, std::vector<GObject *> devices_in,
                   GType host_type)
    : channels(std::move(channels_in)), devices(std::move(devices_in))
{
  g_autoptr(GPtrArray) channel_array = fake_channel_array(channels);
  g_autoptr(GArray) device_array = fake_device_array(devices);
  object = G_OBJECT(g_object_new(host_type, nullptr));
  // A host class made for an error path may lack either array or declare
  // it with another type; it then keeps its default value.
  if (has_property_of_type(object, "channels", G_TYPE_PTR_ARRAY))
    g_object_set(object, "channels", channel_array, nullptr);
  if (has_property_of_type(object, "devices", G_TYPE_ARRAY))
    g_object_set(object, "devices", device_array, nullptr);
}

FakeHost::FakeHost(FakeHost &&other) noexcept
    : object(std::exchange(other.object, nullptr)),
      channels(std::move(other.channels)),
      devices(std::move(other.devices))
{
}

FakeHost &FakeHost::operator=(FakeHost &&other) noexcept
{
  std::swap(object, other.object);
  std::swap(channels, other.channels);
  std::swap(devices, other.devices);
  return *this;
}

FakeHost::~FakeHost()
{
  g_clear_object(&object);
}
