// What the desktop shell's status menu shows and how its choices change the
// configuration. Pure: configuration in, menu text and JSON out; the window
// program only renders the JSON and reports the id of the item chosen.
//
// Menu JSON, one `menu` line to the window program:
//   {"title": tooltip,
//    "items": [{"id": "open", "label": "打开岚舟"}, {"separator": true},
//              {"label": "模型", "items": [{"id": "model:{id}", "label": …, "check": true, "checked": …}, …]},
//              …]}
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "store/config.h"

namespace talvi {

// "{active}|{proxy mode}|{proxy node}|{profiles}|{nodes}": the status menu is
// rebuilt whenever this changes.
std::string menu_fingerprint(const Config& config);

// "岚舟 Talvi\n模型：{model label}\n代理：{proxy label}".
std::string shell_tooltip(const Config& config);

// The status menu, top to bottom, with its tooltip as "title".
Json status_menu(const Config& config);

// Applies a "model:{id}", "mode:{m}" or "node:{id}" choice to `config`.
// False when it names nothing that exists now (the menu may be up to two
// seconds older than the file) or is not such a choice.
bool apply_menu_choice(Config& config, std::string_view id);

}  // namespace talvi
