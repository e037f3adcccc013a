// The audio service host's objects, as the tests, the sample host and the
// benchmarks make them: GObject classes made at run time from a list of
// properties, so that each mapped property's value type can be chosen, or
// a property left out.
#pragma once

#include <functional>
#include <initializer_list>
#include <vector>

#include <glib-object.h>

struct FakeProperty {
  const char *name;
  GType type;  // int, uint, int64, boolean, string, double, pointer, an enum or a boxed type
  GParamFlags flags = G_PARAM_READWRITE;
};

// Registers an object class named @type_name with these properties, each
// with its flags (readable and writable unless told) and stored as set, or
// returns the class already registered under that name. Setting a property
// notifies it, also when the value did not change. Instances are safe to use from several threads.
GType fake_class(const char *type_name, std::initializer_list<FakeProperty> properties);
GType fake_class(const char *type_name, const std::vector<FakeProperty> &properties);

// Runs @hook in the reading thread each time a property of @object is read,
// with the property's name, before the value is handed out: a host's getter
// may do more than return a value. An empty hook removes it.
void fake_object_on_read(GObject *object, std::function<void(const char *property)> hook);

// An enumeration, for mapped properties of a type that is not mirrored.
GType fake_encoding_get_type();

// The usual kinds: a channel has "id" (int), "enabled" (boolean),
// "nbr-of-channels" (int) and "source" (string); a device has "index" (int),
// "encoder-type" (string), "nbr-of-channels", "sample-rate" and "bit-rate"
// (int); a host has "channels" (GPtrArray) and "devices" (GArray).
GType fake_channel_type();
GType fake_device_type();
GType fake_host_type();

GObject *fake_channel_new(int id, gboolean enabled, int nbr_of_channels, const char *source);
GObject *fake_device_new(int index, const char *encoder_type, int nbr_of_channels,
                         int sample_rate, int bit_rate);

// A host object holding @channels and @devices, whose elements it takes over
// (a null element stays null). The vectors keep borrowed pointers, for a
// test to set properties on.
struct FakeHost {
  GObject *object = nullptr;
  std::vector<GObject *> channels;
  std::vector<GObject *> devices;

  FakeHost() = default;
  FakeHost(std::vector<GObject *> channels, std::vector<GObject *> devices,
           GType host_type = fake_host_type());
  FakeHost(FakeHost &&other) noexcept;
  FakeHost &operator=(FakeHost &&other) noexcept;
  FakeHost(const FakeHost &) = delete;
  FakeHost &operator=(const FakeHost &) = delete;
  ~FakeHost();
};

// The arrays as the host property hands them out, taking over the elements.
GPtrArray *fake_channel_array(const std::vector<GObject *> &channels);
GArray *fake_device_array(const std::vector<GObject *> &devices);
