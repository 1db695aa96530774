// The look for a name's own spelling, with the seam its tests reach into to
// change the folder in the very instant between two of its steps.
#pragma once

#include <string_view>

#include "platform/directory.h"

namespace platform::windows {

// Called at each step of a look for a name's own spelling in its folder
// (0: before the listing, 1: after it, 2: between the looks at the two
// names).
using NameLookPause = void (*)(int step);

// name_in_directory, calling pause (where not null) at each step.
bool name_in_directory_pausing(const Directory& directory, std::string_view entry, Name& name,
                               NameLookPause pause);

}  // namespace platform::windows
