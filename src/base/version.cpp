#include "base/version.h"

namespace talvi {

// TALVI_VERSION comes from the build, for this file only.
const char* const kVersion = TALVI_VERSION;

}  // namespace talvi
