#include "leftover.h"

#include <algorithm>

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

}  // namespace

bool is_start_of_body(std::FILE* leftover, std::string_view body) {
  return matches_body(leftover, body, true);
}

bool is_whole_body(std::FILE* leftover, std::string_view body) {
  return matches_body(leftover, body, false);
}

bool is_killed_runs_work_file(const CutFiles& files, const platform::Leftover& leftover,
                              std::string_view body, std::FILE* input) {
  return leftover.kind == platform::LeftoverKind::readable && leftover.names == 1 &&
         !(leftover.identity == files.input) && leftover.size <= body.size() &&
         platform::owned_as_work_file(files.directory, leftover.stream, files.name.c_str(),
                                      input) &&
         is_start_of_body(leftover.stream, body);
}
