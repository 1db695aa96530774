// Every text vorna writes to standard error, each written whole with nothing
// added. The Japanese messages are kept twice: as Shift JIS (code page 932)
// bytes, which vorna writes wherever a script or a Japanese Windows console
// may read them, and as UTF-8, which it writes only to a terminal a person
// reads (a UTF-8 terminal, a Windows console), where the Shift JIS bytes
// would show as garbage.
// Both are spelled out as escapes so that the encoding of this source file
// cannot change them; each ends in an ASCII full stop and a line feed.
#pragma once

#include <cstdio>
#include <string_view>

#include "platform/process.h"

namespace messages {

// Wrong number of arguments.
inline constexpr std::string_view usage =
    "VORNA.EXE: cut top 4-byte header (for QUENWORT)\n"
    "Usage: vorna file\n";

struct Translation {
  std::string_view utf8;
  std::string_view shift_jis;
};

// Each Japanese message in its two encodings, in the order of Message below.
inline constexpr Translation japanese[] = {
    // "ファイルを読み込めません." (the file cannot be read)
    {"\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab\xe3\x82\x92\xe8"
     "\xaa\xad\xe3\x81\xbf\xe8\xbe\xbc\xe3\x82\x81\xe3\x81\xbe\xe3\x81"
     "\x9b\xe3\x82\x93\x2e\x0a",
     "\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xf0\x93\xc7\x82\xdd\x8d\x9e"
     "\x82\xdf\x82\xdc\x82\xb9\x82\xf1\x2e\x0a"},
    // "バックアップファイルが既に存在します." (the backup file already exists)
    {"\xe3\x83\x90\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xa2\xe3\x83\x83\xe3"
     "\x83\x97\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab\xe3\x81"
     "\x8c\xe6\x97\xa2\xe3\x81\xab\xe5\xad\x98\xe5\x9c\xa8\xe3\x81\x97"
     "\xe3\x81\xbe\xe3\x81\x99\x2e\x0a",
     "\x83\x6f\x83\x62\x83\x4e\x83\x41\x83\x62\x83\x76\x83\x74\x83\x40"
     "\x83\x43\x83\x8b\x82\xaa\x8a\xf9\x82\xc9\x91\xb6\x8d\xdd\x82\xb5"
     "\x82\xdc\x82\xb7\x2e\x0a"},
    // "ファイルを書き込めません." (the file cannot be written)
    {"\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab\xe3\x82\x92\xe6"
     "\x9b\xb8\xe3\x81\x8d\xe8\xbe\xbc\xe3\x82\x81\xe3\x81\xbe\xe3\x81"
     "\x9b\xe3\x82\x93\x2e\x0a",
     "\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xf0\x8f\x91\x82\xab\x8d\x9e"
     "\x82\xdf\x82\xdc\x82\xb9\x82\xf1\x2e\x0a"},
    // "ファイルを置き換えられません." (the file cannot be replaced)
    {"\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab\xe3\x82\x92\xe7"
     "\xbd\xae\xe3\x81\x8d\xe6\x8f\x9b\xe3\x81\x88\xe3\x82\x89\xe3\x82"
     "\x8c\xe3\x81\xbe\xe3\x81\x9b\xe3\x82\x93\x2e\x0a",
     "\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xf0\x92\x75\x82\xab\x8a\xb7"
     "\x82\xa6\x82\xe7\x82\xea\x82\xdc\x82\xb9\x82\xf1\x2e\x0a"},
};

// Every message vorna writes, by what it says.
enum class Message {
  usage,           // the wrong number of arguments
  cannot_read,     // the file cannot be read
  backup_exists,   // the backup file already exists
  cannot_write,    // the file cannot be written
  cannot_replace,  // the file cannot be replaced
};

static_assert(sizeof japanese / sizeof japanese[0] == static_cast<int>(Message::cannot_replace),
              "one translation for each Japanese message, in its order");

// Writes message: its UTF-8 form where it is a Japanese message and
// standard error is a terminal that shows it, its Shift JIS bytes anywhere
// else. Only a run that fails looks at the terminal and the locale, so a
// cut that succeeds pays nothing for it. Standard error is unbuffered and
// is the only place to report to, so a failure to write there is not
// reported anywhere.
inline void write_message(Message message) {
  std::string_view text = usage;
  if (message != Message::usage) {
    const Translation& translation = japanese[static_cast<int>(message) - 1];
    if (platform::write_on_terminal(translation.utf8)) {
      return;
    }
    text = translation.shift_jis;
  }
  static_cast<void>(std::fwrite(text.data(), 1, text.size(), stderr));
}

}  // namespace messages
