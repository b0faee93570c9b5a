// The conversation store: one JSON file per conversation under sessions/,
// plus a cached index that keeps listing fast.
//
// Session files are not locked: the server allows at most one run per
// conversation and refuses setting changes while one runs. Listing (and with
// it every index write) is serialised by one process-wide lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "store/data_home.h"

namespace talvi {

// 8 to 32 lowercase hex digits. Any other id names no session and never
// becomes a path.
bool is_valid_session_id(std::string_view id);

// A new conversation titled by the first 40 characters of `first_text`
// ("新对话" when empty). Not written until the first save.
Json new_session(std::string_view first_text = {});

// The conversation `id`, or nothing when the id is invalid or the file is
// missing, unreadable, malformed or names another id.
std::optional<Json> load_session(std::string_view id);

Status save_session(const Json& session);
// Sets `updated` to now, then saves.
Status touch_and_save(Json& session);

// The text a stored message carries: its content when that is text, else
// its text parts joined with line breaks (images left out).
std::string message_text(const Json& message);

struct SessionSummary {
  std::string id;
  std::string title;
  double updated = 0;  // 0 when the file has none

  bool operator==(const SessionSummary&) const = default;
};

// Every stored conversation, newest first; equal times keep the directory's
// order. Re-reads only files whose size or time changed since the last
// listing, and rewrites the index only when something changed.
std::vector<SessionSummary> list_sessions();

// [{"id", "title", "updated"}, ...] as the page reads it.
Json sessions_to_json(const std::vector<SessionSummary>& sessions);

}  // namespace talvi
