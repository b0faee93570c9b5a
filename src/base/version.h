// The program's version text. It is defined in one translation unit
// (version.cpp), so that a second build of the same objects can carry another
// version by linking its own definition ahead of the library's.
#pragma once

namespace talvi {

extern const char* const kVersion;  // "0.3.25"

}  // namespace talvi
