// An entry's name as the platform layer holds it on every platform: the
// longest entry the system takes, with a run's suffix, and nothing longer.
#include "platform/directory.h"

#include <gtest/gtest.h>

#include <string>

using platform::kLongestEntry;
using platform::Name;

TEST(Name, HoldsTheLongestEntryTheSystemTakesWithTheRunsSuffix) {
  const std::string longest(kLongestEntry, 'n');
  Name name;
  ASSERT_TRUE(name.assign(longest, ".bak"));
  EXPECT_EQ(name.view(), longest + ".bak");
  EXPECT_EQ(std::string(name.c_str()), longest + ".bak");
}

TEST(Name, RefusesWhatNoEntryCanBeAndIsLeftEmpty) {
  const struct {
    const char* what;
    std::string text;
    std::string suffix;
  } cases[] = {
      {"one byte longer than the longest entry", std::string(kLongestEntry + 1, 'n'), ""},
      {"a suffix of five bytes", "f", ".back"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Name name;
    ASSERT_TRUE(name.assign("earlier"));
    EXPECT_FALSE(name.assign(c.text, c.suffix));
    EXPECT_EQ(name.view(), "");
    EXPECT_EQ(std::string(name.c_str()), "");
  }
}
