/* quickstart-host: the smallest audio service host, in C, for the plug-in.
 *
 *   quickstart-host PLUGIN CONF
 *
 * One channel (id 1) and one device (index 0), a host object that hands
 * them out, the plug-in opened with GModule from PLUGIN and started with
 * plugin_init on the file CONF, then the main loop. Once the plug-in sees
 * the daemon on the bus (or at once when it has no bus), the host makes two
 * changes, each written to CONF at once, and ends.
 *
 * Build: cc quickstart-host.c $(pkg-config --cflags --libs gmodule-2.0 gobject-2.0)
 */
#include <glib-object.h>
#include <gmodule.h>
#include <stdio.h>

/* A channel: "id" names its group, the other three are mirrored. */
typedef struct {
  GObject parent;
  int id, nbr_of_channels;
  gboolean enabled;
  char *source;
} QsChannel;
typedef GObjectClass QsChannelClass;
G_DEFINE_TYPE(QsChannel, qs_channel, G_TYPE_OBJECT)
enum {
  CH_ID = 1,
  CH_ENABLED,
  CH_NBR_OF_CHANNELS,
  CH_SOURCE
};

static void qs_channel_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
  QsChannel *self = (QsChannel *)object;
  switch (id) {
  case CH_ID: self->id = g_value_get_int(value); break;
  case CH_ENABLED: self->enabled = g_value_get_boolean(value); break;
  case CH_NBR_OF_CHANNELS: self->nbr_of_channels = g_value_get_int(value); break;
  case CH_SOURCE:
    g_free(self->source);
    self->source = g_value_dup_string(value);
    break;
  default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void qs_channel_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
  QsChannel *self = (QsChannel *)object;
  switch (id) {
  case CH_ID: g_value_set_int(value, self->id); break;
  case CH_ENABLED: g_value_set_boolean(value, self->enabled); break;
  case CH_NBR_OF_CHANNELS: g_value_set_int(value, self->nbr_of_channels); break;
  case CH_SOURCE: g_value_set_string(value, self->source); break;
  default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void qs_channel_finalize(GObject *object)
{
  g_free(((QsChannel *)object)->source);
  G_OBJECT_CLASS(qs_channel_parent_class)->finalize(object);
}

static void qs_channel_init(QsChannel *self) { (void)self; }

static void qs_channel_class_init(QsChannelClass *klass)
{
  const GParamFlags rw = G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS;
  klass->set_property = qs_channel_set_property;
  klass->get_property = qs_channel_get_property;
  klass->finalize = qs_channel_finalize;
  g_object_class_install_property(klass, CH_ID, g_param_spec_int("id", NULL, NULL, 0, G_MAXINT, 1, rw));
  g_object_class_install_property(klass, CH_ENABLED, g_param_spec_boolean("enabled", NULL, NULL, FALSE, rw));
  g_object_class_install_property(klass, CH_NBR_OF_CHANNELS,
                                  g_param_spec_int("nbr-of-channels", NULL, NULL, 0, G_MAXINT, 0, rw));
  g_object_class_install_property(klass, CH_SOURCE, g_param_spec_string("source", NULL, NULL, NULL, rw));
}

/* A device: "index" names its group; "encoder-type" is a string, the rest integers. */
typedef struct {
  GObject parent;
  int index, values[3];
  char *encoder_type;
} QsDevice;
typedef GObjectClass QsDeviceClass;
G_DEFINE_TYPE(QsDevice, qs_device, G_TYPE_OBJECT)
enum {
  DEV_INDEX = 1,
  DEV_ENCODER_TYPE,
  DEV_NBR_OF_CHANNELS,
  DEV_SAMPLE_RATE,
  DEV_BIT_RATE
};

static void qs_device_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
  QsDevice *self = (QsDevice *)object;
  if (id == DEV_INDEX)
    self->index = g_value_get_int(value);
  else if (id == DEV_ENCODER_TYPE) {
    g_free(self->encoder_type);
    self->encoder_type = g_value_dup_string(value);
  } else if (id <= DEV_BIT_RATE)
    self->values[id - DEV_NBR_OF_CHANNELS] = g_value_get_int(value);
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

static void qs_device_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
  QsDevice *self = (QsDevice *)object;
  if (id == DEV_INDEX)
    g_value_set_int(value, self->index);
  else if (id == DEV_ENCODER_TYPE)
    g_value_set_string(value, self->encoder_type);
  else if (id <= DEV_BIT_RATE)
    g_value_set_int(value, self->values[id - DEV_NBR_OF_CHANNELS]);
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

static void qs_device_finalize(GObject *object)
{
  g_free(((QsDevice *)object)->encoder_type);
  G_OBJECT_CLASS(qs_device_parent_class)->finalize(object);
}

static void qs_device_init(QsDevice *self) { (void)self; }

static void qs_device_class_init(QsDeviceClass *klass)
{
  const GParamFlags rw = G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS;
  klass->set_property = qs_device_set_property;
  klass->get_property = qs_device_get_property;
  klass->finalize = qs_device_finalize;
  g_object_class_install_property(klass, DEV_INDEX, g_param_spec_int("index", NULL, NULL, 0, G_MAXINT, 0, rw));
  g_object_class_install_property(klass, DEV_ENCODER_TYPE,
                                  g_param_spec_string("encoder-type", NULL, NULL, NULL, rw));
  g_object_class_install_property(klass, DEV_NBR_OF_CHANNELS,
                                  g_param_spec_int("nbr-of-channels", NULL, NULL, 0, G_MAXINT, 0, rw));
  g_object_class_install_property(klass, DEV_SAMPLE_RATE,
                                  g_param_spec_int("sample-rate", NULL, NULL, 0, G_MAXINT, 0, rw));
  g_object_class_install_property(klass, DEV_BIT_RATE,
                                  g_param_spec_int("bit-rate", NULL, NULL, 0, G_MAXINT, 0, rw));
}

/* The host: "channels" is a GPtrArray of channels, "devices" a GArray of
 * device pointers. The host owns both; a reader gets a reference to each. */
typedef struct {
  GObject parent;
  GPtrArray *channels;
  GArray *devices;
} QsHost;
typedef GObjectClass QsHostClass;
G_DEFINE_TYPE(QsHost, qs_host, G_TYPE_OBJECT)
enum {
  HOST_CHANNELS = 1,
  HOST_DEVICES
};

static void qs_host_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
  QsHost *self = (QsHost *)object;
  if (id == HOST_CHANNELS)
    g_value_set_boxed(value, self->channels);
  else if (id == HOST_DEVICES)
    g_value_set_boxed(value, self->devices);
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

static void unref_device(gpointer element) { g_object_unref(*(GObject **)element); }

static void qs_host_init(QsHost *self)
{
  self->channels = g_ptr_array_new_with_free_func(g_object_unref);
  self->devices = g_array_new(FALSE, FALSE, sizeof(GObject *));
  g_array_set_clear_func(self->devices, unref_device);
}

static void qs_host_finalize(GObject *object)
{
  g_ptr_array_unref(((QsHost *)object)->channels);
  g_array_unref(((QsHost *)object)->devices);
  G_OBJECT_CLASS(qs_host_parent_class)->finalize(object);
}

static void qs_host_class_init(QsHostClass *klass)
{
  const GParamFlags readable = G_PARAM_READABLE | G_PARAM_STATIC_STRINGS;
  klass->get_property = qs_host_get_property;
  klass->finalize = qs_host_finalize;
  g_object_class_install_property(klass, HOST_CHANNELS,
                                  g_param_spec_boxed("channels", NULL, NULL, G_TYPE_PTR_ARRAY, readable));
  g_object_class_install_property(klass, HOST_DEVICES,
                                  g_param_spec_boxed("devices", NULL, NULL, G_TYPE_ARRAY, readable));
}

/* The plug-in's entry point with a path of the host's, and its presence flag. */
typedef gboolean (*PluginInitFunc)(GObject *host, const char *path, gpointer extra);
typedef gboolean (*GetOnBusFunc)(void);

typedef struct {
  GMainLoop *loop;
  GObject *channel, *device;
  GetOnBusFunc on_bus;
  gint64 deadline;
  int status;
} Run;

/* Runs in the main loop, which also delivers the plug-in's bus-name watch:
 * a change before the watch has reported is written but prompts nobody. */
static gboolean on_tick(gpointer data)
{
  Run *run = data;
  if (run->on_bus != NULL && !run->on_bus()) {
    if (g_get_monotonic_time() < run->deadline)
      return G_SOURCE_CONTINUE;
    fprintf(stderr, "quickstart-host: the daemon did not appear on the bus\n");
    run->status = 1;
  }
  const gboolean present = run->on_bus != NULL && run->on_bus();
  printf("quickstart-host: 2 changes, with the daemon %s\n", present ? "present" : "absent");
  /* Each set runs the plug-in's handler here, in this thread: the file is
   * replaced (and the daemon prompted) before g_object_set returns. */
  g_object_set(run->channel, "enabled", FALSE, NULL);
  g_object_set(run->device, "sample-rate", 44100, NULL);
  g_main_loop_quit(run->loop);
  return G_SOURCE_REMOVE;
}

int main(int argc, char **argv)
{
  if (argc != 3) {
    fprintf(stderr, "usage: %s PLUGIN CONF\n", argv[0]);
    return 2;
  }
  QsHost *host = g_object_new(qs_host_get_type(), NULL);
  GObject *channel = g_object_new(qs_channel_get_type(), "id", 1, "enabled", TRUE,
                                  "nbr-of-channels", 2, "source", "microphone", NULL);
  GObject *device = g_object_new(qs_device_get_type(), "index", 0, "encoder-type", "aac",
                                 "nbr-of-channels", 2, "sample-rate", 48000, "bit-rate", 128000, NULL);
  g_ptr_array_add(host->channels, channel);
  g_array_append_val(host->devices, device);

  /* The plug-in stays loaded for the life of the process: never closed. */
  GModule *module = g_module_open(argv[1], G_MODULE_BIND_LOCAL);
  gpointer init = NULL, on_bus = NULL;
  if (module == NULL || !g_module_symbol(module, "plugin_init", &init) ||
      !g_module_symbol(module, "dbusclient_get_audiod_on_bus", &on_bus)) {
    fprintf(stderr, "quickstart-host: %s\n", g_module_error());
    return 1;
  }

  /* From the thread that runs the main loop below; argv[2] outlives the plug-in's use of it. */
  gboolean watching = ((PluginInitFunc)init)(G_OBJECT(host), argv[2], NULL);
  printf("quickstart-host: plugin_init returned %s\n", watching ? "TRUE" : "FALSE");

  Run run = { g_main_loop_new(NULL, FALSE), channel, device, watching ? (GetOnBusFunc)on_bus : NULL,
              g_get_monotonic_time() + 30 * G_TIME_SPAN_SECOND, 0 };
  g_timeout_add(10, on_tick, &run);
  g_main_loop_run(run.loop);
  g_main_loop_unref(run.loop);
  g_object_unref(host);
  return run.status;
}
