// The source tree this binary was built from, for resources and test peers found next to the
// sources during development. Kept out of the compile flags so that every translation unit's
// command line is the same in any checkout (ccache hits across working trees).
#pragma once

#include <string>

namespace corvane {

const std::string& source_dir();

}  // namespace corvane
