#include "top_header.h"

#include <algorithm>
#include <string_view>

TopHeader read_top_header(std::FILE* input) {
  // A buffered stream would read a whole block ahead, past the last byte
  // kept; unbuffered, each read asks the system for just the bytes wanted.
  static_cast<void>(std::setvbuf(input, nullptr, _IONBF, 0));
  unsigned char raw[4];
  const std::size_t got = std::fread(raw, 1, sizeof raw, input);
  // Whatever the input does not hold counts as 0xFF.
  std::fill(raw + got, raw + sizeof raw, 0xFF);
  TopHeader header{};
  header.start = static_cast<std::uint16_t>(raw[0] | (raw[1] << 8U));
  header.end = static_cast<std::uint16_t>(raw[2] | (raw[3] << 8U));
  header.last_index_kept =
      static_cast<std::int32_t>(header.end) - static_cast<std::int32_t>(header.start) - 1;
  return header;
}

namespace {

// Appends value in lower-case hexadecimal, at least four digits, as "%04x"
// writes it: by hand, so that no formatting call is bound at every start.
char* append_hex(char* out, std::uint32_t value) {
  constexpr char kDigits[] = "0123456789abcdef";
  int digits = 4;
  while (digits < 8 && (value >> (4U * static_cast<unsigned>(digits))) != 0) {
    ++digits;
  }
  for (int place = digits - 1; place >= 0; --place) {
    *out++ = kDigits[(value >> (4U * static_cast<unsigned>(place))) & 0xFU];
  }
  return out;
}

char* append(char* out, std::string_view text) { return std::copy(text.begin(), text.end(), out); }

}  // namespace

ReportLine format_report_line(const TopHeader& header) {
  // "START=xxxx END=xxxx SIZE=xxxxxxxx\n" (34 bytes) and its terminating
  // zero fit.
  ReportLine line{};
  char* end = append(line.text, "START=");
  end = append_hex(end, header.start);
  end = append(end, " END=");
  end = append_hex(end, header.end);
  end = append(end, " SIZE=");
  end = append_hex(end, static_cast<std::uint32_t>(header.last_index_kept));
  end = append(end, "\n");
  *end = '\0';
  line.length = static_cast<std::size_t>(end - line.text);
  return line;
}

void report_top_header(const TopHeader& header) {
  // The report is for the reader; a line that cannot be written (standard
  // output closed, its reader gone) must not stop the cut.
  // Unbuffered: written with one call, and the stream never asks what
  // standard output is to size a buffer.
  const ReportLine line = format_report_line(header);
  static_cast<void>(std::setvbuf(stdout, nullptr, _IONBF, 0));
  static_cast<void>(std::fwrite(line.text, 1, line.length, stdout));
  static_cast<void>(std::fflush(stdout));
}

bool read_body(std::FILE* input, std::int32_t last_index_kept, std::string_view& body) {
  // One buffer for the whole body (65,535 bytes at most), filled by as few
  // reads as the system needs: the stream adds no copy of its own when it
  // has no buffer. Static, so that reading it cannot fail for want of memory.
  static char buffer[65535];
  body = std::string_view();
  if (last_index_kept < 0) {
    return true;
  }
  const auto wanted = static_cast<std::size_t>(last_index_kept) + 1;
  const std::size_t got = std::fread(buffer, 1, wanted, input);
  if (got < wanted && std::ferror(input) != 0) {
    return false;
  }
  body = std::string_view(buffer, got);
  return true;
}

bool copy_body(std::string_view body, std::FILE* work) {
  static_cast<void>(std::setvbuf(work, nullptr, _IONBF, 0));
  return body.empty() || std::fwrite(body.data(), 1, body.size(), work) == body.size();
}
