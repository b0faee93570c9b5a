// An event sink that keeps every event as {"type", "data"}, for comparing
// whole event lists.
#pragma once

#include "llm/events.h"

namespace talvi::test {

class RecordingSink : public EventSink {
 public:
  void emit(std::string_view type, const Json& data) override { events.push_back({{"type", type}, {"data", data}}); }
  Json events = Json::array();
};

}  // namespace talvi::test
