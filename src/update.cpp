#include "update.h"

#include <mutex>

namespace talvi {

namespace {
std::mutex g_mutex;  // guards g_just_updated
std::optional<std::string> g_just_updated;
}  // namespace

void set_just_updated(std::string version) {
  std::lock_guard lock(g_mutex);
  g_just_updated = std::move(version);
}

std::optional<std::string> just_updated() {
  std::lock_guard lock(g_mutex);
  return g_just_updated;
}

}  // namespace talvi
