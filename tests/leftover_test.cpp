// The byte comparisons that prove a leftover a killed run's work file.
#include "leftover.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/files.h"

using test_support::counting_bytes;
using test_support::TempDir;
using test_support::write_file;

namespace {

// counting_bytes(size) with one byte changed.
std::string with_byte(std::string bytes, std::size_t at, char value) {
  // The string is taken by value, so long_body stays whole for the cases after this one. For
  // example, with_byte(long_body, 5000, 'x') changes one byte of a copy past the first 4096-byte
  // read.
  bytes[at] = value;
  return bytes;
}

// The leftover and the body are compared byte by byte. A zero in the leftover counts as a byte not
// yet written: "a\0c" against "abc" is still a start of the body. It is not the whole body, which
// needs every byte equal and the lengths the same.
TEST(Leftover, ItsBytesAreTheStartOfTheBodyOrTheWholeBodyOnlyByteForByte) {
  using namespace std::string_literals;
  // Longer than one read, so that a difference or an end can fall past it.
  const std::string long_body = counting_bytes(10000);
  const struct {
    const char* what;
    std::string body;
    std::string leftover;
    bool start_of_body;
    bool whole_body;
  } cases[] = {
      {"an empty leftover", "abc", "", true, false},
      {"an empty leftover of an empty body", "", "", true, true},
      {"a true prefix", "abc", "ab", true, false},
      {"the whole body", "abc", "abc", true, true},
      {"one byte more than the body", "abc", "abcd", false, false},
      {"one byte more than an empty body", "", "a", false, false},
      {"a differing last byte", "abc", "abx", false, false},
      {"a differing first byte", "abc", "xbc", false, false},
      {"a zero where the body's byte is not zero: not yet written", "abc", "a\0c"s, true, false},
      {"zeros only, as long as the body", "abc", "\0\0\0"s, true, false},
      {"zeros only, one byte longer than the body", "abc", "\0\0\0\0"s, false, false},
      {"a zero that the body also has", "a\0c"s, "a\0"s, true, false},
      {"the whole body with its zero", "a\0c"s, "a\0c"s, true, true},
      {"another byte where the body has a zero", "a\0c"s, "abc", false, false},
      {"a long body whole", long_body, long_body, true, true},
      {"a prefix of a long body one byte past a read", long_body, long_body.substr(0, 4097), true,
       false},
      {"a long body with a byte changed past the first read", long_body,
       with_byte(long_body, 5000, 'x'), false, false},
      {"a long body with a zero past the first read", long_body, with_byte(long_body, 5001, '\0'),
       true, false},
      {"a long body and one byte more", long_body, long_body + "x", false, false},
  };
  // One file serves every case: write_file rewrites its bytes before both checks of that case.
  const TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(dir / "leftover", c.leftover);
    for (const bool whole : {false, true}) {
      // Each check gets a freshly opened stream, so is_whole_body never starts reading where
      // is_start_of_body stopped.
      std::FILE* leftover = std::fopen((dir / "leftover").c_str(), "rb");
      ASSERT_NE(leftover, nullptr);
      EXPECT_EQ(whole ? is_whole_body(leftover, c.body) : is_start_of_body(leftover, c.body),
                whole ? c.whole_body : c.start_of_body)
          << (whole ? "is_whole_body" : "is_start_of_body");
      std::fclose(leftover);
    }
  }
}

}  // namespace
