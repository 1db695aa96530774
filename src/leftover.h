// What a killed run leaves under the work name or the aside name, and what
// proves it one.
#pragma once

#include <cstdio>
#include <string_view>

#include "cut_files.h"
#include "platform.h"

// True when the bytes of leftover are the start of body, the empty file
// included: what a run killed while copying this body leaves. A byte that is
// zero where the body's is not counts as not yet written, as a power cut
// during the copy can leave it. Reads at most the body's length plus one
// byte.
bool is_start_of_body(std::FILE* leftover, std::string_view body);

// True when the bytes of leftover are exactly body: a work file that was
// whole and synced before any name changed. Reads as is_start_of_body.
bool is_whole_body(std::FILE* leftover, std::string_view body);

// A look at what is under a work name or the aside name
// (platform::look_at_leftover), whose stream, where one was opened, is
// closed when the look goes: the lock taken stays until then.
class LeftoverLook {
 public:
  LeftoverLook(const platform::Directory& directory, const char* name)
      : found(platform::look_at_leftover(directory, name)) {}
  ~LeftoverLook() { close(); }
  LeftoverLook(const LeftoverLook&) = delete;
  LeftoverLook& operator=(const LeftoverLook&) = delete;

  // Lets go of the file before its name is removed.
  void close() {
    if (found.stream != nullptr) {
      static_cast<void>(std::fclose(found.stream));
      found.stream = nullptr;
    }
  }

  platform::Leftover found;
};

// A killed run's work file for body, as far as its look can tell: a
// regular file no live run holds, that this user can read, that belongs to
// this user or to the owner of input, the file being cut
// (platform::owned_as_work_file: the only owners a run gives its work
// file), that has no other name (a file delivered by a link and then an
// unlink of its first name is another program's), is not the file being
// cut, and whose bytes are the start of body.
bool is_killed_runs_work_file(const CutFiles& files, const platform::Leftover& leftover,
                              std::string_view body, std::FILE* input);
