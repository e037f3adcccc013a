// glibmm-host: the quick-start host again, in C++ with glibmm 2.4.
//
//   glibmm-host PLUGIN CONF
//
// A channel and a device as glibmm classes whose Glib::Property members the
// plug-in mirrors, a host object in C (glibmm cannot make the boxed array
// properties the plug-in reads), the plug-in opened from PLUGIN and started
// with plugin_init on the file CONF, then a Glib::MainLoop. Once the plug-in
// sees the daemon on the bus (or at once when it has no bus), the host makes
// the quick-start's two changes and a third that sets an unchanged value,
// each written to CONF at once, and ends.
//
// Build: g++ -std=c++17 glibmm-host.cpp $(pkg-config --cflags --libs glibmm-2.4 gmodule-2.0)
#include <glibmm.h>
#include <gmodule.h>

#include <cstdio>

namespace {

// A channel: "id" names its group, the other three are mirrored. Each
// Glib::Property<T> is a GObject property of the type glibmm gives T: int
// is G_TYPE_INT, bool G_TYPE_BOOLEAN, Glib::ustring and std::string
// G_TYPE_STRING, the three types the plug-in mirrors.
class Channel : public Glib::Object {
 public:
  Channel()
      : Glib::ObjectBase("GlibmmHostChannel"), id(*this, "id", 1), enabled(*this, "enabled", true),
        nbr_of_channels(*this, "nbr-of-channels", 2), source(*this, "source", "microphone")
  {
  }
  Glib::Property<int> id;
  Glib::Property<bool> enabled;
  Glib::Property<int> nbr_of_channels;
  Glib::Property<Glib::ustring> source;
};

// A device: "index" names its group; "encoder-type" a std::string this time.
class Device : public Glib::Object {
 public:
  Device()
      : Glib::ObjectBase("GlibmmHostDevice"), index(*this, "index", 0),
        encoder_type(*this, "encoder-type", "aac"), nbr_of_channels(*this, "nbr-of-channels", 2),
        sample_rate(*this, "sample-rate", 48000), bit_rate(*this, "bit-rate", 128000)
  {
  }
  Glib::Property<int> index;
  Glib::Property<std::string> encoder_type;
  Glib::Property<int> nbr_of_channels;
  Glib::Property<int> sample_rate;
  Glib::Property<int> bit_rate;
};

// The host object, in C: "channels" is a boxed GPtrArray, "devices" a boxed
// GArray of GObject pointers (a Glib::Property<GPtrArray *> would be a plain
// pointer property, which the plug-in does not take for an array). Each
// array holds a reference of its own to every object, dropped when the host
// is finalised.
struct MmHost {
  GObject parent;
  GPtrArray *channels;
  GArray *devices;
};
using MmHostClass = GObjectClass;
G_DEFINE_TYPE(MmHost, mm_host, G_TYPE_OBJECT)
enum {
  HOST_CHANNELS = 1,
  HOST_DEVICES
};

void mm_host_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
  auto *self = reinterpret_cast<MmHost *>(object);
  if (id == HOST_CHANNELS)
    g_value_set_boxed(value, self->channels);
  else if (id == HOST_DEVICES)
    g_value_set_boxed(value, self->devices);
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

void unref_device(gpointer element) { g_object_unref(*static_cast<GObject **>(element)); }

void mm_host_init(MmHost *self)
{
  self->channels = g_ptr_array_new_with_free_func(g_object_unref);
  self->devices = g_array_new(FALSE, FALSE, sizeof(GObject *));
  g_array_set_clear_func(self->devices, unref_device);
}

void mm_host_finalize(GObject *object)
{
  g_ptr_array_unref(reinterpret_cast<MmHost *>(object)->channels);
  g_array_unref(reinterpret_cast<MmHost *>(object)->devices);
  G_OBJECT_CLASS(mm_host_parent_class)->finalize(object);
}

void mm_host_class_init(MmHostClass *klass)
{
  const auto readable = static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);
  klass->get_property = mm_host_get_property;
  klass->finalize = mm_host_finalize;
  GParamSpec *channels = g_param_spec_boxed("channels", nullptr, nullptr, G_TYPE_PTR_ARRAY, readable);
  GParamSpec *devices = g_param_spec_boxed("devices", nullptr, nullptr, G_TYPE_ARRAY, readable);
  g_object_class_install_property(klass, HOST_CHANNELS, channels);
  g_object_class_install_property(klass, HOST_DEVICES, devices);
}

// The plug-in's entry point with a path of the host's, and its presence flag.
using PluginInitFunc = gboolean (*)(GObject *host, const char *path, gpointer extra);
using GetOnBusFunc = gboolean (*)();

}  // namespace

int main(int argc, char **argv)
{
  if (argc != 3) {
    fprintf(stderr, "usage: %s PLUGIN CONF\n", argv[0]);
    return 2;
  }
  Glib::init();
  const auto channel = Glib::RefPtr<Channel>(new Channel());
  const auto device = Glib::RefPtr<Device>(new Device());
  auto *host = static_cast<MmHost *>(g_object_new(mm_host_get_type(), nullptr));
  // gobj_copy(): a reference for the array, beside the RefPtr's own.
  g_ptr_array_add(host->channels, channel->gobj_copy());
  GObject *device_object = device->gobj_copy();
  g_array_append_val(host->devices, device_object);

  // The plug-in stays loaded for the life of the process: never closed.
  GModule *module = g_module_open(argv[1], G_MODULE_BIND_LOCAL);
  gpointer init = nullptr, on_bus = nullptr;
  if (module == nullptr || !g_module_symbol(module, "plugin_init", &init) ||
      !g_module_symbol(module, "dbusclient_get_audiod_on_bus", &on_bus)) {
    fprintf(stderr, "glibmm-host: %s\n", g_module_error());
    return 1;
  }

  // From the thread that runs the main loop below; argv[2] outlives the
  // plug-in's use of it.
  const gboolean watching = reinterpret_cast<PluginInitFunc>(init)(G_OBJECT(host), argv[2], nullptr);
  printf("glibmm-host: plugin_init returned %s\n", watching ? "TRUE" : "FALSE");

  // The main loop also delivers the plug-in's bus-name watch: a change
  // before the watch has reported is written but prompts nobody.
  const auto get_on_bus = watching ? reinterpret_cast<GetOnBusFunc>(on_bus) : nullptr;
  const gint64 deadline = g_get_monotonic_time() + 30 * G_TIME_SPAN_SECOND;
  const auto loop = Glib::MainLoop::create();
  int status = 0;
  Glib::signal_timeout().connect(
      [&] {
        if (get_on_bus != nullptr && !get_on_bus()) {
          if (g_get_monotonic_time() < deadline)
            return true;
          fprintf(stderr, "glibmm-host: the daemon did not appear on the bus\n");
          status = 1;
        }
        printf("glibmm-host: 3 changes, with the daemon %s\n",
               get_on_bus != nullptr && get_on_bus() ? "present" : "absent");
        // Each assignment notifies and runs the plug-in's handler here: the
        // file is replaced (and the daemon prompted) before it returns.
        channel->enabled = false;
        device->sample_rate = 44100;
        // set_value() notifies an unchanged value too: one more write and
        // prompt. Compare first where that matters.
        device->sample_rate.set_value(44100);
        loop->quit();
        return false;
      },
      10);
  loop->run();
  g_object_unref(host);
  return status;
}
