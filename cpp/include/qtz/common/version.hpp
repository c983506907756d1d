#pragma once

namespace qtz {

// Version of the core library, for diagnostics.
int core_version();

}  // namespace qtz
