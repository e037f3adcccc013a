// A host that closes the plug-in after starting it: the handlers and the
// watch it left behind must keep working, so the library stays resident.
#include <dlfcn.h>

#include "plugin_fixture.h"

namespace {

using UnloadTest = PluginTest;

TEST_F(UnloadTest, ClosedLibraryStaysResident)
{
  void *library = dlopen(PLUGIN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  using PluginInit = gboolean (*)(GObject *, const char *, gpointer);
  using GetOnBus = gboolean (*)();
  auto plugin_init = reinterpret_cast<PluginInit>(dlsym(library, "plugin_init"));
  auto get_on_bus = reinterpret_cast<GetOnBus>(dlsym(library, "dbusclient_get_audiod_on_bus"));
  ASSERT_NE(plugin_init, nullptr);
  ASSERT_NE(get_on_bus, nullptr);
  FakeHost host({ fake_channel_new(1, TRUE, 2, "mic") }, {});
  ASSERT_TRUE(plugin_init(host.object, conf_path, nullptr));

  ASSERT_EQ(dlclose(library), 0);

  EXPECT_NE(dlopen(PLUGIN_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr);
  // The watch's callbacks run in the library after the close.
  ASSERT_TRUE(stub.start());
  EXPECT_TRUE(wait_until([get_on_bus] { return get_on_bus() != FALSE; }));
  // So does the change handler.
  g_object_set(host.channels[0], "source", "usb", nullptr);
  EXPECT_EQ(conf_value("Audio.A0", "Source"), "usb");
  EXPECT_TRUE(stub.wait_calls(1));
}

}  // namespace
