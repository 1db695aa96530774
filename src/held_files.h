// The two files a cut holds open: the input, whose lock keeps other runs
// out until the moves are done, and the work file. Each is closed once:
// where the run lets go of it on purpose, or when the holder goes at the
// end of the run.
#pragma once

#include "platform/open_file.h"

struct HeldFiles {
  platform::OpenFile input;
  platform::OpenFile work;
};
