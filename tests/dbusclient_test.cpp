// The daemon client: the presence flag as the daemon comes and goes, and the
// "SettingsUpdated" call's outcomes.
#include "dbusclient.h"
#include "plugin_fixture.h"

namespace {

using ::testing::IsEmpty;
using ::testing::StartsWith;

using DbusClientTest = PluginTest;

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

} // namespace
