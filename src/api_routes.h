// The JSON routes for sessions, settings, models, files, process control and
// the integrations' status.
#pragma once

#include <optional>

#include "http.h"

namespace talvi {

std::optional<ServerReply> api_routes(ServerRequest& request);

}  // namespace talvi
