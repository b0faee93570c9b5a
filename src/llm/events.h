// The event stream of a run: what every front end shows of it.
#pragma once

#include <string_view>

#include "base/json.h"

namespace talvi {

// The front end's receiver of a run's events ("reasoning", "delta",
// "tool_start", ...). Called from the run's thread only.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view type, const Json& data) = 0;
};

}  // namespace talvi
