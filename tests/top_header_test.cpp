/*
 * Unit tests check header reading, report-line formatting, and the reading and copying of the body
 * against real temporary files. Except on Windows, they also use C streams built with fopencookie
 * and a pipe fed by a thread. TempStream is a real file opened r+b. FailingStream fails every call
 * once a set number of bytes has passed. CountingSink counts the write calls that reach it.
 * FedPipe shows what the stream never took from the system. The tests call read_top_header, then
 * read_body with its last_index_kept, then copy_body, in that order.
 */
#include "top_header.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "support/files.h"

using test_support::bytes;
using test_support::counting_bytes;
using test_support::describe_regular_file;

namespace {

// A file holding data, opened afresh for reading and writing from its start,
// as vorna opens its files; closed and removed at the end of the scope.
struct TempStream {
  // path is built from dir, which works because dir is declared before path and members are
  // initialised in declaration order.
  explicit TempStream(const std::string& data = "") : path(dir / "stream") {
    test_support::write_file(path, data);
    stream = std::fopen(path.c_str(), "r+b");
    EXPECT_NE(stream, nullptr);
  }
  ~TempStream() { std::fclose(stream); }
  TempStream(const TempStream&) = delete;
  TempStream& operator=(const TempStream&) = delete;

  // The flush moves bytes the stream still buffers into the file before it is read back by path.
  std::string contents() {
    std::fflush(stream);
    return test_support::read_file(path);
  }
  test_support::TempDir dir;
  std::string path;
  std::FILE* stream;
};

#ifndef _WIN32
// A stream that serves or takes bytes until fail_at of them have passed, and
// then fails every read or write, as a failing disk would.
struct FailingStream {
  FailingStream(std::string data, std::size_t fail_at, const char* mode)
      : source(std::move(data)), fail_at(fail_at) {
    cookie_io_functions_t functions{};
    functions.read = &FailingStream::read;
    functions.write = &FailingStream::write;
    // The object itself is the cookie, so it must stay at one address, which is why copying is
    // deleted; no seek or close callback is given.
    stream = fopencookie(this, mode, functions);
    // Unbuffered, so every byte the caller asks for goes through read or write at once and the
    // failure falls at exactly fail_at bytes.
    std::setvbuf(stream, nullptr, _IONBF, 0);
  }
  ~FailingStream() { std::fclose(stream); }
  FailingStream(const FailingStream&) = delete;
  FailingStream& operator=(const FailingStream&) = delete;

  static ssize_t read(void* cookie, char* buffer, std::size_t size) {
    auto* self = static_cast<FailingStream*>(cookie);
    // Once fail_at bytes have passed, every call fails with EIO, which sets the stream's error
    // indicator rather than its end-of-file indicator.
    if (self->passed >= self->fail_at) {
      errno = EIO;
      return -1;
    }
    // The smallest of the request, the bytes left before failure and the bytes left in source. For
    // example, a 100-byte source with fail_at 10 serves 10 bytes and then fails. A source shorter
    // than fail_at ends with a return of 0, which is end of file.
    const std::size_t count =
        std::min({size, self->fail_at - self->passed, self->source.size() - self->passed});
    std::memcpy(buffer, self->source.data() + self->passed, count);
    self->passed += count;
    return static_cast<ssize_t>(count);
  }
  static ssize_t write(void* cookie, const char* buffer, std::size_t size) {
    auto* self = static_cast<FailingStream*>(cookie);
    if (self->passed >= self->fail_at) {
      errno = ENOSPC;
      return -1;
    }
    // A write that crosses the limit is cut short. With fail_at 5, a 64-byte write takes 5 bytes
    // and the next call fails with ENOSPC.
    const std::size_t count = std::min(size, self->fail_at - self->passed);
    self->written.append(buffer, count);
    self->passed += count;
    return static_cast<ssize_t>(count);
  }

  std::string source;
  std::string written;
  std::size_t passed = 0;
  std::size_t fail_at;
  std::FILE* stream;
};

// A stream that takes every write whole and counts the write calls that
// reach it, as the system would see them.
struct CountingSink {
  CountingSink() {
    cookie_io_functions_t functions{};
    functions.write = &CountingSink::write;
    stream = fopencookie(this, "wb", functions);
  }
  ~CountingSink() { std::fclose(stream); }
  CountingSink(const CountingSink&) = delete;
  CountingSink& operator=(const CountingSink&) = delete;

  static ssize_t write(void* cookie, const char* buffer, std::size_t size) {
    auto* self = static_cast<CountingSink*>(cookie);
    // Each call here is one write as the system would see it, after any buffering by the C
    // library.
    ++self->writes;
    self->written.append(buffer, size);
    return static_cast<ssize_t>(size);
  }

  std::string written;
  int writes = 0;
  std::FILE* stream;
};

// A pipe whose far end is fed data in pieces of at most piece bytes, as a
// slow device hands them out, read through a C stream. Whatever the stream
// has not taken from the pipe can be read back afterwards.
struct FedPipe {
  // data is moved into the member before the thread starts, and the thread reads it through this,
  // so the object must not move.
  FedPipe(std::string data, std::size_t piece) : data(std::move(data)) {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    stream = ::fdopen(ends[0], "rb");
    // Each write call hands over at most piece bytes. The feeder stops at a short or failed write
    // and then closes its end, which the reader sees as end of file.
    feeder = std::thread([this, piece, write_end = ends[1]] {
      for (std::size_t at = 0; at < this->data.size(); at += piece) {
        const std::string_view chunk = std::string_view(this->data).substr(at, piece);
        if (::write(write_end, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
          break;
        }
      }
      ::close(write_end);
    });
  }
  // Draining and joining comes before fclose, because destroying a std::thread that is still
  // joinable calls std::terminate.
  ~FedPipe() {
    leftover();
    std::fclose(stream);
  }
  FedPipe(const FedPipe&) = delete;
  FedPipe& operator=(const FedPipe&) = delete;

  // What is still in the pipe, read past the stream; waits for the feeder.
  std::string leftover() {
    std::string rest;
    char buffer[4096];
    // Reads the descriptor directly, past the stream's buffer, so bytes the stream already
    // buffered are not counted. The loop ends only at end of file, which comes after the feeder
    // closes its end.
    for (ssize_t got = 0; (got = ::read(::fileno(stream), buffer, sizeof buffer)) > 0;) {
      rest.append(buffer, static_cast<std::size_t>(got));
    }
    // The check makes a second call harmless, as when a test has called this before the
    // destructor.
    if (feeder.joinable()) {
      feeder.join();
    }
    return rest;
  }

  std::string data;
  std::FILE* stream;
  std::thread feeder;
};
#endif

struct HeaderCase {
  const char* what;
  std::string input;
  std::uint16_t start;
  std::uint16_t end;
  // Equals end minus start minus one, in signed arithmetic: 0x1040 - 0x1000 - 1 = 0x3F, and 0x0000
  // - 0xFFFF - 1 = -65536.
  std::int32_t last_index_kept;
};

TEST(ReadTopHeader, ReadsLittleEndianValuesAndFillsMissingBytesWithFF) {
  // Missing bytes read as 0xFF. One byte 0x34 gives a low byte of 0x34 and a high byte of 0xFF, so
  // start is 0xFF34 and end is 0xFFFF.
  const HeaderCase cases[] = {
      {"demo header", bytes({0x00, 0x10, 0x40, 0x10, 0xAA}), 0x1000, 0x1040, 0x3F},
      {"empty input", "", 0xFFFF, 0xFFFF, -1},
      {"one byte", bytes({0x34}), 0xFF34, 0xFFFF, 0xCA},
      {"two bytes", bytes({0x00, 0x10}), 0x1000, 0xFFFF, 0xEFFE},
      {"three bytes", bytes({0x00, 0x10, 0x40}), 0x1000, 0xFF40, 0xEF3F},
      {"widest body", bytes({0x00, 0x00, 0xFF, 0xFF}), 0x0000, 0xFFFF, 65534},
      {"END equals START", bytes({0x34, 0x12, 0x34, 0x12}), 0x1234, 0x1234, -1},
      {"END one past START", bytes({0x34, 0x12, 0x35, 0x12}), 0x1234, 0x1235, 0},
      {"END below START", bytes({0x10, 0x00, 0x00, 0x00}), 0x0010, 0x0000, -17},
      {"most negative", bytes({0xFF, 0xFF, 0x00, 0x00}), 0xFFFF, 0x0000, -65536},
  };
  for (const HeaderCase& c : cases) {
    TempStream input(c.input);
    const TopHeader header = read_top_header(input.stream);
    EXPECT_EQ(header.start, c.start) << c.what;
    EXPECT_EQ(header.end, c.end) << c.what;
    EXPECT_EQ(header.last_index_kept, c.last_index_kept) << c.what;
    // Short input is end of file, not an error.
    EXPECT_EQ(std::ferror(input.stream), 0) << c.what;
  }
}

// The header is exactly four bytes, so the fifth byte, 0x7E, must come next.
TEST(ReadTopHeader, LeavesTheStreamAtTheFirstBodyByte) {
  TempStream input(bytes({0x00, 0x10, 0x40, 0x10, 0x7E}));
  read_top_header(input.stream);
  EXPECT_EQ(std::fgetc(input.stream), 0x7E);
}

#ifndef _WIN32
// With fail_at 2, start reads as 0x1000 and the end bytes fail and are filled as 0xFFFF, while the
// stream's error indicator stays set for the caller.
TEST(ReadTopHeader, ReadErrorLeavesTheErrorIndicatorSet) {
  FailingStream input(bytes({0x00, 0x10, 0x40, 0x10}), 2, "rb");
  const TopHeader header = read_top_header(input.stream);
  EXPECT_NE(std::ferror(input.stream), 0);
  EXPECT_EQ(header.start, 0x1000);
  EXPECT_EQ(header.end, 0xFFFF);
}

#endif

// SIZE prints four lowercase hex digits when not negative, and a negative value as its 32-bit
// pattern: -17 gives ffffffef.
TEST(FormatReportLine, HexFieldsWithSizeAsItsTwosComplementPattern) {
  const struct {
    TopHeader header;
    const char* line;
  } cases[] = {
      {{0x1000, 0x1040, 0x3F}, "START=1000 END=1040 SIZE=003f\n"},
      {{0xFFFF, 0xFFFF, -1}, "START=ffff END=ffff SIZE=ffffffff\n"},
      {{0x1000, 0xFFFF, 0xEFFE}, "START=1000 END=ffff SIZE=effe\n"},
      {{0x0000, 0xFFFF, 65534}, "START=0000 END=ffff SIZE=fffe\n"},
      {{0x1234, 0x1235, 0}, "START=1234 END=1235 SIZE=0000\n"},
      {{0x0010, 0x0000, -17}, "START=0010 END=0000 SIZE=ffffffef\n"},
      {{0xFFFF, 0x0000, -65536}, "START=ffff END=0000 SIZE=ffff0000\n"},
      {{0x000A, 0xABCD, 0xABC2}, "START=000a END=abcd SIZE=abc2\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_report_line(c.header).view(), c.line);
  }
}

struct CopyCase {
  const char* what;
  std::int32_t last_index_kept;
  std::string body;
  std::string kept;
};

// At most last_index_kept + 1 bytes are kept, and none when it is negative. ftell equal to the
// kept size shows the stream was not read past them.
TEST(CopyBody, KeepsAtMostTheLastIndexKeptPlusOneBytesAndReadsNoFurther) {
  const std::string hundred = counting_bytes(100);
  const std::string long_body = counting_bytes(70000);
  const CopyCase cases[] = {
      {"first 64 of 100", 0x3F, hundred, hundred.substr(0, 64)},
      {"SIZE -1 keeps nothing", -1, hundred, ""},
      {"most negative SIZE keeps nothing", -65536, hundred, ""},
      {"SIZE 0 keeps one byte", 0, hundred, hundred.substr(0, 1)},
      {"short body ends the copy", 10, "abc", "abc"},
      {"empty body", 0x3F, "", ""},
      {"widest body", 65534, long_body, long_body.substr(0, 65535)},
      {"line ends, NUL and ^Z untouched", 5, bytes({'\r', '\n', 0x00, 0x1A, '\n', '\r'}),
       bytes({'\r', '\n', 0x00, 0x1A, '\n', '\r'})},
  };
  for (const CopyCase& c : cases) {
    TempStream input(c.body);
    TempStream work;
    std::string_view body;
    EXPECT_TRUE(read_body(input.stream, c.last_index_kept, body)) << c.what;
    EXPECT_EQ(body, c.kept) << c.what;
    EXPECT_EQ(std::ftell(input.stream), static_cast<long>(c.kept.size())) << c.what;
    EXPECT_TRUE(copy_body(body, work.stream)) << c.what;
    EXPECT_EQ(work.contents(), c.kept) << c.what;
  }
}

#ifndef _WIN32
// A failure after 10 of the 64 wanted bytes gives false, unlike a body that is simply short, which
// still gives true.
TEST(CopyBody, ReadErrorIsNotEndOfInput) {
  FailingStream input(counting_bytes(100), 10, "rb");
  std::string_view body;
  EXPECT_FALSE(read_body(input.stream, 0x3F, body));
}

// FedPipe checks what the stream took from the system, not only its logical position as ftell
// does.
TEST(CopyBody, TakesNoByteFromTheSystemPastTheLastKeptAndWritesOnce) {
  const std::string hundred = counting_bytes(100);
  const std::string long_body = counting_bytes(70000);
  const std::string demo = bytes({0x00, 0x10, 0x40, 0x10});
  const std::string widest = bytes({0x00, 0x00, 0xFF, 0xFF});
  // whole is larger than any file here, so the feeder writes each file in a single call.
  constexpr std::size_t whole = 1U << 20U;
  const struct {
    const char* what;
    std::string file;
    std::size_t piece;  // most bytes the system hands out at once
    std::string kept;
  } cases[] = {
      {"64 of 100 kept", demo + hundred, whole, hundred.substr(0, 64)},
      {"widest body of a longer file", widest + long_body, whole, long_body.substr(0, 65535)},
      {"nothing kept", bytes({0x00, 0x10, 0x00, 0x10}) + hundred, whole, ""},
      {"one byte kept", bytes({0x00, 0x10, 0x01, 0x10}) + hundred, whole, hundred.substr(0, 1)},
      {"body shorter than announced", demo + "abc", whole, "abc"},
      {"header cut short", bytes({0x00, 0x10}), whole, ""},
      {"widest body handed out 1,000 bytes at a time", widest + long_body, 1000,
       long_body.substr(0, 65535)},
      {"64 of 100 kept, handed out a byte at a time", demo + hundred, 1, hundred.substr(0, 64)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FedPipe input(c.file, c.piece);
    CountingSink work;
    const TopHeader header = read_top_header(input.stream);
    std::string_view body;
    ASSERT_TRUE(read_body(input.stream, header.last_index_kept, body));
    EXPECT_TRUE(copy_body(body, work.stream));
    // Compared by size, first bytes and checksum, so that a failure stays readable.
    EXPECT_EQ(describe_regular_file(work.written), describe_regular_file(c.kept));
    // A non-empty body reaches the sink in exactly one write call, and an empty body makes none.
    EXPECT_EQ(work.writes, c.kept.empty() ? 0 : 1);
    // Four header bytes plus the kept body, capped at the file size. Header plus 100 bytes with 64
    // kept takes 68 and leaves 36; a two-byte file takes 2 and leaves nothing.
    const std::size_t taken = std::min(c.file.size(), 4 + c.kept.size());
    EXPECT_EQ(describe_regular_file(input.leftover()), describe_regular_file(c.file.substr(taken)));
  }
}

TEST(CopyBody, WriteErrorIsReported) {
  const std::string body = counting_bytes(64);
  FailingStream work("", 5, "wb");
  EXPECT_FALSE(copy_body(body, work.stream));
  // The unbuffered stream takes exactly five bytes before ENOSPC, and copy_body reports that as
  // false.
  EXPECT_EQ(work.written, counting_bytes(5));
}
#endif

}  // namespace
