// The file's shape: group names, the keys written, how values are stored,
// and what a rewrite keeps.
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include "plugin_fixture.h"

namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using ConfTest = PluginTest;

struct GroupCase {
  const char *name;
  GType type;  // class of the one object
  bool is_channel;
  int number;          // its "id" or "index", when the class has one
  const char *groups;  // the groups of the created file
};

void PrintTo(const GroupCase &c, std::ostream *os) { *os << c.name; }

GType channel_with_string_id()
{
  return fake_class("ChannelWithStringId", { { "id", G_TYPE_STRING },
                                             { "enabled", G_TYPE_BOOLEAN } });
}

GType channel_without_id()
{
  return fake_class("ChannelWithoutId", { { "enabled", G_TYPE_BOOLEAN } });
}

GType device_without_index()
{
  return fake_class("DeviceWithoutIndex", { { "bit-rate", G_TYPE_INT } });
}

class GroupNameTest : public ConfTest, public ::testing::WithParamInterface<GroupCase> {};

TEST_P(GroupNameTest, NamesTheGroupFromIdOrIndex)
{
  const GroupCase &c = GetParam();
  GObject *object = G_OBJECT(g_object_new(c.type, nullptr));
  const char *number_property = c.is_channel ? "id" : "index";
  GParamSpec *pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(object), number_property);
  if (pspec != nullptr && pspec->value_type == G_TYPE_INT)
    g_object_set(object, number_property, c.number, nullptr);
  FakeHost host = c.is_channel ? FakeHost({ object }, {}) : FakeHost({}, { object });

  start_plugin(host);

  EXPECT_EQ(conf_groups(), c.groups);
}

INSTANTIATE_TEST_SUITE_P(
    Objects, GroupNameTest,
    ::testing::Values(
        GroupCase{ "channel_id_1", fake_channel_type(), true, 1, "Audio Audio.A0" },
        GroupCase{ "channel_id_3", fake_channel_type(), true, 3, "Audio Audio.A2" },
        GroupCase{ "channel_id_0", fake_channel_type(), true, 0, "Audio Audio.A-1" },
        GroupCase{ "channel_id_min", fake_channel_type(), true, G_MININT,
                   "Audio Audio.A-2147483649" },
        GroupCase{ "channel_without_id", channel_without_id(), true, 0, "Audio Audio.A-2" },
        GroupCase{ "channel_with_string_id", channel_with_string_id(), true, 0,
                   "Audio Audio.A-2" },
        GroupCase{ "device_index_0", fake_device_type(), false, 0, "Audio AudioSource.A0" },
        GroupCase{ "device_index_7", fake_device_type(), false, 7, "Audio AudioSource.A7" },
        GroupCase{ "device_without_index", device_without_index(), false, 0,
                   "Audio AudioSource.A-1" }),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ConfTest, CreatedFileHoldsEveryMappedKey)
{
  FakeHost host = two_channels_one_device();

  start_plugin(host);

  // Both kinds have "NbrOfChannels"; each lives in its own group.
  EXPECT_EQ(read_conf(), TWO_CHANNELS_ONE_DEVICE);
}

TEST_F(ConfTest, StringsAreEscapedAsKeyFilesDo)
{
  const char *source = " lead\tand\nnewline\\ ";
  FakeHost host({ fake_channel_new(1, TRUE, 2, source) }, {});

  start_plugin(host);

  EXPECT_EQ(conf_value("Audio.A0", "Source"), "\\slead\tand\\nnewline\\\\ ");
  g_autoptr(GKeyFile) key_file = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(key_file, conf_path, G_KEY_FILE_NONE, nullptr));
  g_autofree char *read_back = g_key_file_get_string(key_file, "Audio.A0", "Source", nullptr);
  EXPECT_STREQ(read_back, source);
}

TEST_F(ConfTest, RewriteKeepsForeignGroupsAndKeysButDropsComments)
{
  write_conf("# written by hand\n"
             "[Audio]\n"
             "NbrOfConfigs=1\n"
             "LogLevel=3\n"
             "\n"
             "[Audio.A0]\n"
             "# the microphone\n"
             "Enabled=false\n"
             "NbrOfChannels=2\n"
             "Source=mic\n"
             "Gain=7\n"
             "\n"
             "[Network]\n"
             "Port=4000\n");
  chmod(conf_path, 0600);
  FakeHost host({ fake_channel_new(1, TRUE, 2, "mic") }, {});

  start_plugin(host);

  EXPECT_EQ(read_conf(),
            "[Audio]\n"
            "NbrOfConfigs=1\n"
            "LogLevel=3\n"
            "\n"
            "[Audio.A0]\n"
            "Enabled=true\n"
            "NbrOfChannels=2\n"
            "Source=mic\n"
            "Gain=7\n"
            "\n"
            "[Network]\n"
            "Port=4000\n");
  struct stat st {};
  ASSERT_EQ(stat(conf_path, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~0022u);
}

}  // namespace
