// The local HTTP server: one accept-loop thread, one thread per connection
// (at most 64 at a time), one request per connection.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/socket.h"
#include "server/exchange.h"

namespace talvi {

// The per-process API token: TALVI_TOKEN when at least 16 bytes long,
// otherwise 32 random hex characters. Fixed by the first call.
const std::string& access_token();

// The web manifest, whose product name the instance probe looks for.
std::string_view web_manifest();

enum class HeadParse { kComplete, kNeedMore, kBad };

// Parses the request line and headers at the start of `bytes`. On kComplete
// `consumed` is the number of bytes the head took. The head is limited to
// 64 KiB and 100 header lines.
HeadParse parse_request_head(std::string_view bytes, RequestHead& head, size_t& consumed);

// The host and bound port requests are checked against.
void set_listen_address(std::string host, std::uint16_t port);
std::uint16_t listen_port();

// Starts the accept loop on its own thread; the thread owns the listener.
void start_accept_loop(Listener listener);
// Closes the listener so that another process can bind the port; waits up
// to 1 s for the accept loop to let it go. Connections already accepted are
// served on.
void stop_accepting();

// True when a Talvi instance answers on 127.0.0.1:port.
bool probe_instance(std::uint16_t port);

// What /api/show does: brings the interface forward and answers whether it
// did. Registered once by the desktop shell; without one (headless) the route
// answers {"ok":false}. Called on connection threads; the argument is the
// desktop's startup or activation id of the asking start ("" when none).
void set_show_action(std::function<bool(const std::string& startup_id)> action);

// Asks the instance on 127.0.0.1:port to show its window (GET /api/show,
// 1 s in all), passing on our own startup id; whether it answered ok.
bool request_show(std::uint16_t port, const std::string& startup_id);

}  // namespace talvi
