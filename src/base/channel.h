// A bounded channel between one producer thread and one consumer thread.
// A full channel holds the producer back instead of buffering without end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace talvi {

template <class T>
class BoundedChannel {
 public:
  explicit BoundedChannel(size_t capacity) : capacity_(capacity) {}

  // Blocks while the channel is full. False once the consumer has closed it:
  // the producer should stop.
  bool send(T item) {
    std::unique_lock lock(mutex_);
    while (items_.size() >= capacity_ && !closed_) {
      producer_waiting_ = true;
      not_full_.wait(lock);
    }
    producer_waiting_ = false;
    if (closed_) return false;
    items_.push_back(std::move(item));
    if (consumer_waiting_) not_empty_.notify_one();
    return true;
  }

  // Moves every waiting item into `out`, waiting up to `timeout` for the
  // first. Taking all at once keeps the two threads from waking each other
  // for every small item.
  void receive_all(std::deque<T>& out, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (items_.empty()) {
      consumer_waiting_ = true;
      not_empty_.wait_for(lock, timeout, [&] { return !items_.empty(); });
      consumer_waiting_ = false;
    }
    if (items_.empty()) return;
    if (out.empty()) out.swap(items_);
    else {
      for (auto& item : items_) out.push_back(std::move(item));
      items_.clear();
    }
    if (producer_waiting_) not_full_.notify_one();
  }

  // The consumer is gone: wakes and refuses the producer from now on.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    not_full_.notify_all();
  }

 private:
  const size_t capacity_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
  bool consumer_waiting_ = false;
  bool producer_waiting_ = false;
};

}  // namespace talvi
