#include "qtz/common/version.hpp"

namespace qtz {

int core_version() { return 1; }

}  // namespace qtz
