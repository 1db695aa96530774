// The two forms of each Japanese message must say the same thing: the UTF-8
// text, converted by the C library's own CP932 converter, gives exactly the
// Shift JIS bytes.
#include "messages.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

namespace {

std::string utf8_to_cp932(std::string_view text) {
  iconv_t converter = ::iconv_open("CP932", "UTF-8");
  if (converter == reinterpret_cast<iconv_t>(-1)) {
    converter = ::iconv_open("SHIFT_JIS", "UTF-8");
  }
  EXPECT_NE(converter, reinterpret_cast<iconv_t>(-1)) << "no CP932 converter";
  std::string input(text);
  std::string output(input.size() * 2, '\0');
  char* in = input.data();
  std::size_t in_left = input.size();
  char* out = output.data();
  std::size_t out_left = output.size();
  const std::size_t converted = ::iconv(converter, &in, &in_left, &out, &out_left);
  EXPECT_NE(converted, static_cast<std::size_t>(-1)) << "not convertible: " << text;
  EXPECT_EQ(in_left, 0U);
  ::iconv_close(converter);
  output.resize(output.size() - out_left);
  return output;
}

TEST(Messages, EachUtf8TextIsItsShiftJisBytesInCp932) {
  for (const messages::Translation& translation : messages::japanese) {
    SCOPED_TRACE(std::string(translation.utf8));
    EXPECT_EQ(utf8_to_cp932(translation.utf8), translation.shift_jis);
  }
}

}  // namespace
