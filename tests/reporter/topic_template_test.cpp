// Topic templates expanded for a host, and the templates refused with the reason the
// configuration error gives.

#include "reporter/topic_template.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel {
namespace {

struct Expansion {
  std::string topicTemplate;
  std::string hostName;
  std::string expected;  // the topic, or the error's text
  bool ok = true;
};

TEST(TopicTemplate, ExpandsOrSaysWhy) {
  const Expansion cases[] = {
      {"fleet/%h/status", "pi", "fleet/pi/status"},
      {"devices/%h/ip", "rack/node-3", "devices/rack/node-3/ip"},
      {"%h", "pi", "pi"},
      {"%h/%h", "pi", "pi/pi"},
      {"host/%h", "", "host/"},
      {"plain/topic", "pi", "plain/topic"},
      // A '%' of the name is inserted as it is, never read as a sequence.
      {"host/%h", "50%h", "host/50%h"},
      {"host/%h", "a%", "host/a%"},
      {"100%%/%h", "pi", "100%/pi"},
      {"%%h", "pi", "%h"},
      {"%%%h", "pi", "%pi"},
      {"%%%%", "pi", "%%"},
      {"caf\xc3\xa9/%h", "pi", "caf\xc3\xa9/pi"},
      {"host/%H", "pi", "unknown sequence \"%H\" at offset 5: write %h for the host name, %% for %",
       false},
      {"%s/x", "pi", "unknown sequence \"%s\" at offset 0: write %h for the host name, %% for %",
       false},
      {"a/%\xc3\xa9", "pi",
       "unknown sequence \"%\xc3\xa9\" at offset 2: write %h for the host name, %% for %", false},
      {"a/% b", "pi",
       "unknown sequence \"%\" followed by the byte 0x20 at offset 2: write %h for the host "
       "name, %% for %",
       false},
      {"a/%\n", "pi",
       "unknown sequence \"%\" followed by the byte 0x0a at offset 2: write %h for the host "
       "name, %% for %",
       false},
      {"a/%\xff", "pi",
       "unknown sequence \"%\" followed by the byte 0xff at offset 2: write %h for the host "
       "name, %% for %",
       false},
      {"status%", "pi", "a lone '%' at the end: write %% for %", false},
      {"%%%", "pi", "a lone '%' at the end: write %% for %", false},
      {"50%/status", "pi",
       "unknown sequence \"%/\" at offset 2: write %h for the host name, %% for %", false},
  };
  for (const Expansion& c : cases) {
    SCOPED_TRACE(c.topicTemplate + " on " + c.hostName);
    const auto topic = expandTopicTemplate(c.topicTemplate, c.hostName);
    if (c.ok) {
      ASSERT_TRUE(topic) << topic.error().text();
      EXPECT_EQ(*topic, c.expected);
    } else {
      ASSERT_FALSE(topic) << *topic;
      EXPECT_EQ(topic.error().text(), c.expected);
    }
  }
}

}  // namespace
}  // namespace ostrel
