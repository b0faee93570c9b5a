#include "server/runs.h"

#include <algorithm>
#include <thread>

namespace talvi {

std::shared_ptr<RunHandle> RunRegistry::Guard::add(const std::string& session_id) {
  auto handle = std::make_shared<RunHandle>();
  registry_.runs_[session_id] = handle;
  return handle;
}

bool RunRegistry::running(const std::string& session_id) {
  std::lock_guard lock(mu_);
  return runs_.contains(session_id);
}

std::shared_ptr<RunHandle> RunRegistry::find(const std::string& session_id) {
  std::lock_guard lock(mu_);
  auto found = runs_.find(session_id);
  return found == runs_.end() ? nullptr : found->second;
}

void RunRegistry::finish(const std::string& session_id) {
  std::lock_guard lock(mu_);
  runs_.erase(session_id);
  queue_registry().drop(session_id);
}

size_t RunRegistry::count() {
  std::lock_guard lock(mu_);
  return runs_.size();
}

void RunRegistry::stop_all() {
  std::lock_guard lock(mu_);
  for (auto& [id, handle] : runs_) handle->stop = true;
}

void RunRegistry::stop_all_and_wait(std::chrono::milliseconds limit) {
  stop_all();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (count() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

bool QueueRegistry::push(const std::string& session_id, QueuedMessage message) {
  std::lock_guard lock(mu_);
  auto& queue = queues_[session_id];
  if (queue.size() >= kMaxWaiting) return false;
  queue.push_back(std::move(message));
  return true;
}

bool QueueRegistry::mark_now(const std::string& session_id, const std::string& message_id) {
  std::lock_guard lock(mu_);
  auto found = queues_.find(session_id);
  if (found == queues_.end()) return false;
  for (auto& message : found->second) {
    if (message.id == message_id) {
      message.now = true;
      return true;
    }
  }
  return false;
}

std::optional<std::string> QueueRegistry::cancel(const std::string& session_id, const std::string& message_id) {
  std::lock_guard lock(mu_);
  auto found = queues_.find(session_id);
  if (found == queues_.end()) return std::nullopt;
  auto& queue = found->second;
  auto message = std::find_if(queue.begin(), queue.end(), [&](const auto& m) { return m.id == message_id; });
  if (message == queue.end()) return std::nullopt;
  std::string text = std::move(message->text);
  queue.erase(message);
  return text;
}

std::vector<QueuedMessage> QueueRegistry::take(const std::string& session_id, bool all) {
  std::lock_guard lock(mu_);
  std::vector<QueuedMessage> taken;
  auto found = queues_.find(session_id);
  if (found == queues_.end()) return taken;
  auto& queue = found->second;
  auto keep = std::stable_partition(queue.begin(), queue.end(), [&](const auto& m) { return !all && !m.now; });
  taken.assign(std::make_move_iterator(keep), std::make_move_iterator(queue.end()));
  queue.erase(keep, queue.end());
  return taken;
}

void QueueRegistry::drop(const std::string& session_id) {
  std::lock_guard lock(mu_);
  queues_.erase(session_id);
}

RunRegistry& run_registry() {
  static RunRegistry registry;
  return registry;
}

QueueRegistry& queue_registry() {
  static QueueRegistry registry;
  return registry;
}

}  // namespace talvi
