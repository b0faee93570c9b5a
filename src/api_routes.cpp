#include "api_routes.h"

namespace talvi {

std::optional<ServerReply> api_routes(ServerRequest& /*request*/) { return std::nullopt; }

}  // namespace talvi
