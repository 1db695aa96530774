// The 4-byte top header of the files vorna cuts, and the cut itself.
//
//   offset 0  START  unsigned 16-bit, little-endian
//   offset 2  END    unsigned 16-bit, little-endian
//   offset 4  body   the first END - START bytes are kept, the rest dropped
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>

struct TopHeader {
  std::uint16_t start;
  std::uint16_t end;
  // END - START - 1: the zero-based position in the body of the last byte
  // kept, from -65,536 to 65,534; negative when nothing is kept.
  std::int32_t last_index_kept;
};

// Reads the four header bytes; a byte beyond the end of the input counts as
// 0xFF, so an empty input reads as START = END = 0xFFFF. A read error also
// yields 0xFF and leaves the stream's error indicator set for the caller.
// Must be the first operation on a freshly opened input: it turns the
// stream's buffering off, so that the file is read no further than asked.
TopHeader read_top_header(std::FILE* input);

// The report line, "START=%04x END=%04x SIZE=%04x\n", with SIZE the last
// index kept as its 32-bit two's-complement bit pattern (-1 gives
// ffffffff). Held in a buffer of its own: writing it needs no memory from
// the heap.
struct ReportLine {
  char text[40];
  std::size_t length;
  std::string_view view() const { return {text, length}; }
};
ReportLine format_report_line(const TopHeader& header);

// Writes the report line to standard output and flushes it, so that it is
// out before the first body byte is copied.
void report_top_header(const TopHeader& header);

// Reads at most last_index_kept + 1 body bytes from input (as left by
// read_top_header), stopping early at the end of the input, into one buffer
// (a static one, so that no allocation can fail): body then views them
// until the next call.
// Never reads past the last byte it keeps. False on a read error.
bool read_body(std::FILE* input, std::int32_t last_index_kept, std::string_view& body);

// Writes the body read to work with one call. Must be the first operation on
// a freshly created work stream, whose buffering it turns off. False when
// not every byte was written.
bool copy_body(std::string_view body, std::FILE* work);
