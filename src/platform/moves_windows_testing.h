// The parts of moves_windows.cpp that its tests call directly, to reach what
// a real run under Wine cannot show: the errors of file systems without hard
// links, of a move that never replaces, and of a probe for deletion.
#pragma once

#include "platform/moves.h"

namespace platform::windows {

// A cloud folder's "no hard links to a placeholder"
// (ERROR_CLOUD_FILE_INCOMPATIBLE_HARDLINKS), which older headers lack.
constexpr unsigned long kCloudFileIncompatibleHardLinks = 396;

// What a failed CreateHardLinkW means, from the error it gave.
LinkResult link_failure(unsigned long error);

// What a failed move that never replaces means, from the error it gave.
MoveResult move_failure(unsigned long error);

// True when the error of an open for deletion, sharing everything, means
// the name could not be given back once linked: a holder that refuses
// deletion, or a user who may not delete it (read_only: the file has the
// read-only attribute, which may refuse that open by itself).
bool delete_probe_refuses(unsigned long error, bool read_only);

}  // namespace platform::windows
