#include "api_chat.h"

namespace talvi {

std::optional<HttpResponse> chat_routes(HttpRequest& /*request*/) { return std::nullopt; }

}  // namespace talvi
