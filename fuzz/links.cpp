// Pasted proxy nodes through parse_nodes, as POST /api/parse_nodes takes them:
// share links, Surge proxy lines or a Base64 subscription, in any bytes.
//
// Input: the pasted text, all of it (a seed is the text as a user would paste
// it; no piece sizes).
//
// Properties, beyond "no crash":
//   - every error is valid UTF-8 and opens with at most 40 characters of the
//     line followed by "…：";
//   - every node is of a kind the settings page offers (kNodeKinds), has a
//     server and a name, and an id of "n" and 10 lowercase hex digits;
//   - the answer as the route writes it, {"nodes":[…],"errors":[…]}, renders
//     with nlohmann's strict dump(), which throws on any string that is not
//     UTF-8.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/utf8.h"
#include "proxy/parse.h"
#include "store/config.h"
#include "support.h"

namespace {

using talvi::fuzz::require;

constexpr std::string_view kErrorMark = "…：";
constexpr size_t kErrorLineCharacters = 40;

bool is_node_id(std::string_view id) {
  return id.size() == 11 && id.front() == 'n' &&
         std::all_of(id.begin() + 1, id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_node_kind(std::string_view kind) {
  return std::any_of(talvi::proxy::kNodeKinds.begin(), talvi::proxy::kNodeKinds.end(),
                     [&](const talvi::proxy::NodeKind& known) { return known.id == kind; });
}

// The line's opening may itself hold "…：", so any mark with at most 40
// characters before it will do; the first one has the fewest.
bool opens_with_line_prefix(std::string_view error) {
  size_t mark = error.find(kErrorMark);
  return mark != std::string_view::npos && talvi::utf8_length(error.substr(0, mark)) <= kErrorLineCharacters;
}

}  // namespace

TALVI_FUZZ_TARGET(links) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  talvi::proxy::ParsedNodes parsed = talvi::proxy::parse_nodes(text);

  talvi::Json nodes = talvi::Json::array();
  for (const talvi::Node& node : parsed.nodes) {
    require(is_node_kind(node.kind), "a node's kind is ss, trojan, socks5 or naive");
    require(!node.server.empty(), "a node has a server");
    require(!node.name.empty(), "a node has a name");
    require(is_node_id(node.id), "a node's id is \"n\" and 10 lowercase hex digits");
    nodes.push_back(talvi::node_to_json(node));
  }
  talvi::Json errors = talvi::Json::array();
  for (const std::string& error : parsed.errors) {
    require(talvi::utf8_valid(error), "an error is valid UTF-8");
    require(opens_with_line_prefix(error), "an error opens with at most 40 characters of its line and \"…：\"");
    errors.push_back(error);
  }

  talvi::Json answer = {{"nodes", std::move(nodes)}, {"errors", std::move(errors)}};
  bool rendered = true;
  try {
    (void)answer.dump();
  } catch (const talvi::Json::exception&) {
    rendered = false;
  }
  require(rendered, "the answer renders as strict JSON (every string UTF-8)");
  return 0;
}
