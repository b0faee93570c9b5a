#include "api_chat.h"

namespace talvi {

std::optional<ServerReply> chat_routes(ServerRequest& /*request*/) { return std::nullopt; }

}  // namespace talvi
