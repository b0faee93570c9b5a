#include "api_routes.h"

namespace talvi {

std::optional<HttpResponse> api_routes(HttpRequest& /*request*/) { return std::nullopt; }

}  // namespace talvi
