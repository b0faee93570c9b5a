// The JSON routes for sessions, settings, models, files, process control and
// the integrations' status.
#pragma once

#include <optional>

#include "http.h"

namespace talvi {

std::optional<HttpResponse> api_routes(HttpRequest& request);

}  // namespace talvi
