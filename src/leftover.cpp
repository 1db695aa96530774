#include "leftover.h"

#include <algorithm>

bool is_start_of_body(std::FILE* leftover, std::string_view body) {
  char chunk[4096];
  std::size_t compared = 0;
  for (;;) {
    // One byte more than the body has left tells a longer file.
    const std::size_t wanted = std::min(sizeof chunk, body.size() - compared + 1);
    const std::size_t got = std::fread(chunk, 1, wanted, leftover);
    if (got > body.size() - compared) {
      return false;
    }
    for (std::size_t i = 0; i < got; ++i) {
      if (chunk[i] != body[compared + i] && chunk[i] != '\0') {
        return false;
      }
    }
    compared += got;
    if (got < wanted) {
      return std::ferror(leftover) == 0;
    }
  }
}

namespace {

bool removable(const CutFiles& files, const platform::Leftover& leftover, std::string_view body) {
  if (leftover.identity == files.input) {
    return false;
  }
  switch (leftover.kind) {
    case platform::LeftoverKind::readable:
      return leftover.names > 1 ||
             (leftover.size <= body.size() && is_start_of_body(leftover.stream, body));
    case platform::LeftoverKind::unreadable:
      return leftover.owned_by_root_or_this_user && leftover.size <= body.size();
    case platform::LeftoverKind::none:
    case platform::LeftoverKind::other:
    case platform::LeftoverKind::held:
      break;
  }
  return false;
}

}  // namespace

bool clear_work_name(const CutFiles& files, std::string_view body) {
  platform::Leftover leftover =
      platform::look_at_leftover(files.directory, files.work_name.c_str());
  if (leftover.kind == platform::LeftoverKind::none) {
    return true;
  }
  // The removal goes by name: it is looked at once more right before, so
  // that a file put there since the look, or written to since (its bytes
  // may no longer be the ones compared), is left alone.
  const bool removed =
      removable(files, leftover, body) &&
      platform::leftover_unchanged(files.directory, files.work_name.c_str(), leftover) &&
      platform::remove_entry(files.directory, files.work_name.c_str());
  if (leftover.stream != nullptr) {
    static_cast<void>(std::fclose(leftover.stream));
  }
  return removed;
}

std::FILE* make_work_file(const CutFiles& files, std::string_view body, std::FILE* input) {
  std::FILE* work = platform::create_work_file(files.directory, files.work_name.c_str(), input);
  if (work == nullptr && clear_work_name(files, body)) {
    work = platform::create_work_file(files.directory, files.work_name.c_str(), input);
  }
  return work;
}
