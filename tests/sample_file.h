// The file the system-call tests cut: END - START = 0x1800, a body of
// several pages, and bytes beyond it that are dropped.
#pragma once

#include <string>

#include "support/files.h"

namespace sample {

inline const std::string kUncut =
    test_support::bytes({0x00, 0x10, 0x00, 0x28}) + test_support::counting_bytes(0x1900);
inline const std::string kBody = kUncut.substr(4, 0x1800);
inline const std::string kReport = "START=1000 END=2800 SIZE=17ff\n";

}  // namespace sample
