// The daemon client: the presence flag as the daemon comes and goes, and the
// "SettingsUpdated" call's outcomes.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "dbusclient.h"
#include "plugin_fixture.h"

namespace {

using ::testing::IsEmpty;
using ::testing::StartsWith;

using DbusClientTest = PluginTest;

// Sees every method call the bus routes, as a monitor connection of its own:
// the names of the methods called, in the order the bus handled them.
class BusMonitor {
 public:
  BusMonitor(const BusMonitor &) = delete;
  BusMonitor &operator=(const BusMonitor &) = delete;
  BusMonitor() = default;
  ~BusMonitor()
  {
    if (connection_ != nullptr)
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_clear_object(&connection_);
  }

  bool start()
  {
    const auto flags = static_cast<GDBusConnectionFlags>(
        G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    connection_ = g_dbus_connection_new_for_address_sync(g_getenv("DBUS_SYSTEM_BUS_ADDRESS"), flags,
                                                         nullptr, nullptr, nullptr);
    if (connection_ == nullptr)
      return false;
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    g_dbus_connection_add_filter(connection_, on_message, this, nullptr);
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus.Monitoring", "BecomeMonitor", g_variant_new("(asu)", nullptr, 0u),
        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    return reply != nullptr;
  }

  bool saw(const std::string &member)
  {
    std::lock_guard<std::mutex> guard(lock_);
    return std::find(members_.begin(), members_.end(), member) != members_.end();
  }

 private:
  // Runs in GDBus's worker thread. What a monitor receives is not for it:
  // it is dropped here, so that GDBus does not answer a call with an error,
  // which would end the monitor. Replies to its own calls pass.
  static GDBusMessage *on_message(GDBusConnection *, GDBusMessage *message, gboolean incoming,
                                  gpointer self)
  {
    const GDBusMessageType type = g_dbus_message_get_message_type(message);
    if (!incoming || type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN || type == G_DBUS_MESSAGE_TYPE_ERROR)
      return message;
    auto *monitor = static_cast<BusMonitor *>(self);
    if (type == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      std::lock_guard<std::mutex> guard(monitor->lock_);
      monitor->members_.emplace_back(g_dbus_message_get_member(message));
    }
    g_object_unref(message);
    return nullptr;
  }

  GDBusConnection *connection_ = nullptr;
  std::mutex lock_;
  std::vector<std::string> members_;
};

TEST_F(DbusClientTest, PresenceFollowsTheDaemon)
{
  EXPECT_FALSE(dbusclient_get_audiod_on_bus());
  ASSERT_TRUE(stub.start());

  ASSERT_TRUE(dbusclient_watch_audiod_bus_name());
  // The watch reports only through the main context.
  EXPECT_FALSE(dbusclient_get_audiod_on_bus());

  EXPECT_TRUE(wait_presence(true));
  stub.stop();
  EXPECT_TRUE(wait_presence(false));
  ASSERT_TRUE(stub.start());
  EXPECT_TRUE(wait_presence(true));
}

TEST_F(DbusClientTest, AbsentDaemonStaysAbsentUntilItAppears)
{
  ASSERT_TRUE(dbusclient_watch_audiod_bus_name());
  drain_main_context();
  EXPECT_FALSE(dbusclient_get_audiod_on_bus());

  ASSERT_TRUE(stub.start());
  EXPECT_TRUE(wait_presence(true));
}

TEST_F(DbusClientTest, WatchOnUnreachableBusFails)
{
  point_system_bus_at_nothing();

  EXPECT_FALSE(dbusclient_watch_audiod_bus_name());

  EXPECT_THAT(log_messages(G_LOG_LEVEL_WARNING),
              ContainsTimes(1, StartsWith("Failed to create dbus connection: ")));
  EXPECT_FALSE(dbusclient_get_audiod_on_bus());
}

TEST_F(DbusClientTest, CallReachesTheDaemon)
{
  ASSERT_TRUE(stub.start());
  g_autoptr(GError) error = nullptr;

  dbusclient_call_settings_updated(&error);

  EXPECT_EQ(error, nullptr);
  EXPECT_TRUE(stub.wait_calls(1));
}

TEST_F(DbusClientTest, CallWithoutErrorLocationOnUnreachableBusDoesNothing)
{
  point_system_bus_at_nothing();

  dbusclient_call_settings_updated(nullptr);

  EXPECT_THAT(log_messages(), IsEmpty());
}

TEST_F(DbusClientTest, CallOnUnreachableBusReportsTheBusError)
{
  point_system_bus_at_nothing();
  g_autoptr(GError) error = nullptr;

  dbusclient_call_settings_updated(&error);

  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND)) << error->message;
  EXPECT_THAT(log_messages(), IsEmpty());
}

TEST_F(DbusClientTest, CallToAbsentDaemonFailsWithNoOwner)
{
  g_autoptr(GError) error = nullptr;

  dbusclient_call_settings_updated(&error);
  dbusclient_call_settings_updated(nullptr);

  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN)) << error->message;
  EXPECT_THAT(log_messages(), IsEmpty());
}

TEST_F(DbusClientTest, DaemonErrorReachesTheCaller)
{
  ASSERT_TRUE(stub.start({ "--fail" }));
  g_autoptr(GError) error = nullptr;

  dbusclient_call_settings_updated(&error);

  ASSERT_NE(error, nullptr);
  g_autofree char *remote = g_dbus_error_get_remote_error(error);
  EXPECT_STREQ(remote, "com.velk.Audiod1.Error.Failed");
  EXPECT_THAT(log_messages(), IsEmpty());
}

TEST_F(DbusClientTest, WatchNeverStartsAnActivatableDaemon)
{
  bus.add_service("com.velk.Audiod1", stub_daemon_path());
  BusMonitor monitor;
  ASSERT_TRUE(monitor.start());

  ASSERT_TRUE(dbusclient_watch_audiod_bus_name());

  // A call made after the watch's own, on the same connection: once the
  // monitor has seen it, the bus has handled all that the watch sent.
  g_autoptr(GDBusConnection) shared = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  ASSERT_NE(shared, nullptr);
  g_autoptr(GVariant) id = g_dbus_connection_call_sync(
      shared, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
      nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  ASSERT_NE(id, nullptr);
  ASSERT_TRUE(wait_until([&] { return monitor.saw("GetId"); }));
  EXPECT_TRUE(monitor.saw("GetNameOwner"));
  EXPECT_FALSE(monitor.saw("StartServiceByName"));
  drain_main_context();
  EXPECT_FALSE(dbusclient_get_audiod_on_bus());
}

TEST_F(DbusClientTest, CallStartsAnActivatableDaemon)
{
  bus.add_service("com.velk.Audiod1", stub_daemon_path());
  ASSERT_TRUE(dbusclient_watch_audiod_bus_name());
  drain_main_context();
  ASSERT_FALSE(dbusclient_get_audiod_on_bus());
  g_autoptr(GError) error = nullptr;

  dbusclient_call_settings_updated(&error);

  EXPECT_EQ(error, nullptr) << error->message;
  EXPECT_TRUE(wait_presence(true));
}

}  // namespace
