#include "top_header.h"

#include <memory>

TopHeader read_top_header(std::FILE* input) {
  // A buffered stream would read a whole block ahead, past the last byte
  // kept; unbuffered, each read asks the system for just the bytes wanted.
  static_cast<void>(std::setvbuf(input, nullptr, _IONBF, 0));
  // Whatever the input does not hold stays 0xFF.
  unsigned char raw[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  static_cast<void>(std::fread(raw, 1, sizeof raw, input));
  TopHeader header{};
  header.start = static_cast<std::uint16_t>(raw[0] | (raw[1] << 8U));
  header.end = static_cast<std::uint16_t>(raw[2] | (raw[3] << 8U));
  header.size = static_cast<std::int32_t>(header.end) - static_cast<std::int32_t>(header.start) - 1;
  return header;
}

std::string format_report_line(const TopHeader& header) {
  // "START=xxxx END=xxxx SIZE=xxxxxxxx\n" and its terminating zero fit easily.
  char line[64];
  static_cast<void>(std::snprintf(line, sizeof line, "START=%04x END=%04x SIZE=%04x\n",
                                  unsigned{header.start}, unsigned{header.end},
                                  static_cast<std::uint32_t>(header.size)));
  return line;
}

void report_top_header(const TopHeader& header) {
  // The report is for the reader; a line that cannot be written (standard
  // output closed, its reader gone) must not stop the cut.
  const std::string line = format_report_line(header);
  static_cast<void>(std::fwrite(line.data(), 1, line.size(), stdout));
  static_cast<void>(std::fflush(stdout));
}

CopyResult copy_body(std::FILE* input, std::FILE* work, std::int32_t size) {
  if (size < 0) {
    return CopyResult::complete;
  }
  // One buffer for the whole body (65,535 bytes at most), filled by as few
  // reads as the system needs and written out in one go: the stream adds no
  // copy of its own when it has no buffer.
  static_cast<void>(std::setvbuf(work, nullptr, _IONBF, 0));
  const auto wanted = static_cast<std::size_t>(size) + 1;
  // Left uninitialised: zeroing 64 KiB first would cost more instructions
  // than all the rest of the copy.
  const std::unique_ptr<char[]> body(new char[wanted]);
  const std::size_t got = std::fread(body.get(), 1, wanted, input);
  if (got < wanted && std::ferror(input) != 0) {
    return CopyResult::read_failed;
  }
  if (std::fwrite(body.get(), 1, got, work) != got) {
    return CopyResult::write_failed;
  }
  return CopyResult::complete;
}
