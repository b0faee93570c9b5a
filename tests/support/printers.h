// Readable failure output for the program's records: GoogleTest finds these
// through argument-dependent lookup.
#pragma once

#include <ostream>

#include "startup/command_line.h"
#include "store/config.h"
#include "store/sessions.h"

namespace talvi {

inline void PrintTo(const Config& config, std::ostream* out) { *out << dump_pretty(config_to_json(config)); }
inline void PrintTo(const Profile& profile, std::ostream* out) {
  Config config;
  config.profiles = {profile};
  *out << dump_compact(config_to_json(config)["profiles"][0]);
}
inline void PrintTo(const LaunchOptions& o, std::ostream* out) {
  *out << o.mode << " " << o.host << ":" << o.port << " open_ui=" << o.open_ui << " use_browser=" << o.use_browser
       << " tray=" << o.tray;
}
inline void PrintTo(const EarlyExit& e, std::ostream* out) { *out << e.status << " out=" << e.out << " err=" << e.err; }

inline void PrintTo(const SessionSummary& s, std::ostream* out) { *out << s.id << " " << s.title << " " << s.updated; }

}  // namespace talvi
