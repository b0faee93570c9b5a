// The running agent runs of the web mode (at most one per conversation) and
// the messages queued into them.
//
// Thread-safe: each registry guards its state with its own mutex. Lock
// order: the run registry's lock before the queue registry's.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace talvi {

// Shared by the registry and its run; the agent reads `stop` between steps,
// during tools and while it waits for approvals.
struct RunHandle {
  std::atomic<bool> stop{false};
};

class RunRegistry {
 public:
  // Holds the registry lock while a caller checks a conversation and acts on
  // it (starting a run, changing or deleting a stored conversation), so that
  // no run starts in between.
  class Guard {
   public:
    explicit Guard(RunRegistry& registry) : registry_(registry), lock_(registry.mu_) {}
    bool running(const std::string& session_id) const { return registry_.runs_.contains(session_id); }
    // Registers a run for a conversation that has none.
    std::shared_ptr<RunHandle> add(const std::string& session_id);

   private:
    RunRegistry& registry_;
    std::unique_lock<std::mutex> lock_;
  };

  Guard lock() { return Guard(*this); }
  bool running(const std::string& session_id);
  std::shared_ptr<RunHandle> find(const std::string& session_id);
  // Removes the run and drops the messages still queued for it.
  void finish(const std::string& session_id);
  size_t count();
  void stop_all();
  // Stops every run and waits until none is left or `limit` has passed, so
  // that the shell commands they started end with them before the process
  // does. Polls; takes mu_ only briefly.
  void stop_all_and_wait(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;  // guards runs_; taken before QueueRegistry's lock
  std::map<std::string, std::shared_ptr<RunHandle>> runs_;
};

struct QueuedMessage {
  std::string id;  // random_hex(8)
  std::string text;
  bool now = false;  // hand it to the model at the next step instead of the end
};

class QueueRegistry {
 public:
  static constexpr size_t kMaxWaiting = 20;

  // False when kMaxWaiting messages already wait.
  bool push(const std::string& session_id, QueuedMessage message);
  // False when the message is no longer waiting.
  bool mark_now(const std::string& session_id, const std::string& message_id);
  // The removed message's text, or nothing when it is no longer waiting.
  std::optional<std::string> cancel(const std::string& session_id, const std::string& message_id);
  // Takes the waiting messages marked `now`, or all of them when `all`.
  std::vector<QueuedMessage> take(const std::string& session_id, bool all);
  void drop(const std::string& session_id);

 private:
  std::mutex mu_;  // guards queues_; taken after RunRegistry's lock
  std::map<std::string, std::vector<QueuedMessage>> queues_;
};

// The process's registries.
RunRegistry& run_registry();
QueueRegistry& queue_registry();

}  // namespace talvi
