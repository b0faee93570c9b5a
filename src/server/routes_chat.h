// The conversation routes: /api/chat (an agent run streamed as server-sent
// events), /api/stop, /api/queue, /api/queue/now, /api/queue/cancel and
// /api/approve.
#pragma once

#include <optional>

#include "server/exchange.h"

namespace talvi {

std::optional<ServerReply> chat_routes(ServerRequest& request);

}  // namespace talvi
