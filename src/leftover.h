// What a killed run leaves, what proves it one, and the ways a run removes a
// name: a killed run's work file under the work name or the aside name, this
// run's own work file, and a second name of the backup. Each is removed only
// while it holds the file proven: a removal by name alone would take
// whatever another program renamed over the name in the instant after the
// last look, so the name is first moved aside (to NAME.$$-, never replacing)
// and only the aside name is removed, once what it holds is proven there. A
// run killed in between leaves the file under the aside name, where the next
// run finds it (clear_aside_name). An undo's own backup link, looked at
// right before, is removed by name (replace.cpp): moved aside, a kill would
// leave a second name of the uncut file where no rerun takes it for a
// backup.
#pragma once

#include <cstdio>
#include <string_view>

#include "cut_files.h"
#include "platform/open_file.h"

// True when the bytes of leftover are the start of body, the empty file
// included: what a run killed while copying this body leaves. A byte that is
// zero where the body's is not counts as not yet written, as a power cut
// during the copy can leave it. Reads at most the body's length plus one
// byte.
bool is_start_of_body(std::FILE* leftover, std::string_view body);

// True when the bytes of leftover are exactly body: a work file that was
// whole and synced before any name changed. Reads as is_start_of_body.
bool is_whole_body(std::FILE* leftover, std::string_view body);

// Makes the work name free for this run's work file. Nothing there: free.
// A killed run's work file for body is moved to the aside name, never
// replacing, and removed only once proven there: the same file, alone
// (platform::alone_under_aside), its bytes read again still the start of
// body. A killed run's work file, as far as its look can tell, is a regular
// file no live run holds, that this user can read, that belongs to this
// user or to the owner of input, the file being cut
// (platform::owned_as_work_file: the only owners a run gives its work
// file), that has no other name (a file delivered by a link and then an
// unlink of its first name is another program's), is not the file being
// cut, and whose bytes are the start of body. False, with the leftover back
// under the work name (or left under the aside name, where the work name
// was taken meanwhile), for anything else. Call it while holding the lock
// on the file being cut, which every live run holds until its moves are
// done: a leftover no run holds open is then no live run's.
bool clear_work_name(const CutFiles& files, std::string_view body, std::FILE* input);

// The same for the aside name, where a run killed while removing a name
// leaves the file it was removing: proven where it is, and removed.
bool clear_aside_name(const CutFiles& files, std::string_view body, std::FILE* input);

// Removes this run's work file, but only while the work name still holds
// it. The holder closes it afterwards, so that this run holds it until it
// is gone.
void remove_work_file(const CutFiles& files);

enum class Removal {
  removed,     // the name held the file proven and is gone
  missing,     // nothing was under the name
  other_file,  // the name held another file, which is back under it
  left_aside,  // another file, which could not be put back because the name
               // was taken meanwhile: it stays under the aside name
  failed,      // the name could not be moved aside, or the aside name not
               // removed; nothing is lost
};

struct RemovedName {
  Removal removal = Removal::failed;
  platform::FileIdentity file;  // the file removed, where removed
};

// Removes name where it is a second name of the file under the backup name,
// looked at once name is aside: nothing is lost by that.
RemovedName remove_second_name_of_backup(const CutFiles& files, const char* name);

// Removes what a run killed after its swap leaves beside the backup: a
// second name of it under the aside name, on its way to being removed, and
// under the work name. The aside name first, which the work name's removal
// goes through.
void remove_killed_runs_names_of_backup(const CutFiles& files);
