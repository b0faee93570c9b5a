// The version of the test-only `talvi-next`: the same objects as `talvi`,
// linked with this definition ahead of the library's, so that an update has
// a newer program to install.
#include "base/version.h"

namespace talvi {

const char* const kVersion = "0.3.26";

}  // namespace talvi
