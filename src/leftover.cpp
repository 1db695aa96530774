#include "leftover.h"

#include <algorithm>

#include "removal.h"

namespace {

// zeros_unwritten: a zero byte where the body has another counts as not yet
// written; otherwise every byte must be the body's and none may be missing.
bool matches_body(std::FILE* leftover, std::string_view body, bool zeros_unwritten) {
  char chunk[512];
  std::size_t compared = 0;
  for (;;) {
    // One byte more than the body has left tells a longer file.
    const std::size_t wanted = std::min(sizeof chunk, body.size() - compared + 1);
    const std::size_t got = std::fread(chunk, 1, wanted, leftover);
    if (got > body.size() - compared) {
      return false;
    }
    for (std::size_t i = 0; i < got; ++i) {
      if (chunk[i] != body[compared + i] && !(zeros_unwritten && chunk[i] == '\0')) {
        return false;
      }
    }
    compared += got;
    if (got < wanted) {
      return std::ferror(leftover) == 0 && (zeros_unwritten || compared == body.size());
    }
  }
}

// A killed run's work file, as far as its bytes and names can prove: a
// file that has another name is another program's (a file delivered by a
// link and then an unlink of its first name, say), and a file this user
// cannot read proves nothing.
bool proven_leftover(const CutFiles& files, const platform::Leftover& leftover,
                     std::string_view body) {
  return leftover.kind == platform::LeftoverKind::readable && leftover.names == 1 &&
         !(leftover.identity == files.input) && leftover.size <= body.size() &&
         is_start_of_body(leftover.stream, body);
}

}  // namespace

bool is_start_of_body(std::FILE* leftover, std::string_view body) {
  return matches_body(leftover, body, true);
}

bool is_whole_body(std::FILE* leftover, std::string_view body) {
  return matches_body(leftover, body, false);
}

bool clear_work_name(const CutFiles& files, std::string_view body) {
  const char* name = files.work_name.c_str();
  platform::Leftover leftover = platform::look_at_leftover(files.directory, name);
  if (leftover.kind == platform::LeftoverKind::none) {
    return true;
  }
  // Looked at once more right before it is moved aside, so that a file
  // written to since its bytes were compared is left alone.
  bool cleared = false;
  if (proven_leftover(files, leftover, body) &&
      platform::leftover_unchanged(files.directory, name, leftover)) {
    const Removal removal = remove_proven(files, name, &leftover.identity);
    cleared = removal == Removal::removed || removal == Removal::missing;
  }
  if (leftover.stream != nullptr) {
    static_cast<void>(std::fclose(leftover.stream));
  }
  return cleared;
}

bool clear_aside_name(const CutFiles& files, std::string_view body) {
  const char* name = files.aside_name.c_str();
  platform::Leftover leftover = platform::look_at_leftover(files.directory, name);
  if (leftover.kind == platform::LeftoverKind::none) {
    return true;
  }
  const bool cleared = proven_leftover(files, leftover, body) &&
                       platform::leftover_unchanged(files.directory, name, leftover) &&
                       platform::remove_entry(files.directory, name);
  if (leftover.stream != nullptr) {
    static_cast<void>(std::fclose(leftover.stream));
  }
  return cleared;
}
