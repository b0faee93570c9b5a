// Line-based unified diff, shown to the user before a file is written and to
// the model after an edit. Pure: safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace talvi {

// The unified diff of two texts with 2 lines of context around each change:
//   --- {label}
//   +++ {label}
//   @@ -{old range} +{new range} @@
//   {" ", "-" or "+"}{line}
//   \ No newline at end of file        (after a last line without a line end)
// A range is "{start}" for one line, else "{start},{count}"; starts count
// from 1, and an empty range starts at the line before it. Lines are compared
// whole, line end included (Myers' algorithm); within a change the removed
// lines come before the added ones. Identical texts give "".
//
// Very different large texts are not searched for their smallest difference:
// past a fixed amount of work the rest of a region is shown as removed and
// added whole.
std::string unified_diff(std::string_view old_text, std::string_view new_text, std::string_view label);

}  // namespace talvi
