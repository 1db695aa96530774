/*
 * Tests platform::Name's limits. It holds a name of exactly kLongestEntry bytes with the suffix
 * ".bak" added. It refuses a text one byte longer, or "f" with the five-byte suffix ".back", and
 * is then empty in both view() and c_str().
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/directory.h"
#include "platform/leftover_look.h"
#include "platform/locks.h"
#include "platform/moves.h"
#include "platform/open_file.h"
#include "platform/process.h"
#include "platform/work_file.h"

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
    // A name is assigned first, so the empty result shows that a refused assign clears the earlier
    // text rather than keeping it.
    ASSERT_TRUE(name.assign("earlier"));
    EXPECT_FALSE(name.assign(c.text, c.suffix));
    EXPECT_EQ(name.view(), "");
    EXPECT_EQ(std::string(name.c_str()), "");
  }
}
