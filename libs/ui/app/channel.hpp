// Thread-safe unbounded channels: many senders, one receiver. Sending
// never blocks; the receiver learns when every sender is gone, and senders
// learn when the receiver is gone.
//
//   auto [tx, rx] = ui::channel<int>();
//   std::thread([tx] { tx.send(7); }).detach();
//   int v;  if (rx.recv_for(500ms, v) == ui::Recv::value) use(v);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace ui {

enum class Recv { value, timeout, closed };

namespace internal {
template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver = true;
};
}  // namespace internal

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<internal::ChannelState<T>> s) : s_(std::move(s)) { attach(); }
  Sender(const Sender& o) : s_(o.s_) { attach(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // send queues the value; false when the receiver is gone (the value is
  // dropped).
  bool send(T value) const {
    if (!s_) return false;
    std::lock_guard lock(s_->mutex);
    if (!s_->receiver) return false;
    s_->queue.push_back(std::move(value));
    s_->ready.notify_all();
    return true;
  }
  // reset lets go of the channel (the receiver sees it closed once every
  // sender did).
  void reset() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mutex);
      --s_->senders;
      s_->ready.notify_all();
    }
    s_.reset();
  }

 private:
  void attach() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    ++s_->senders;
  }
  std::shared_ptr<internal::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  // A default receiver has no senders: it never yields a value.
  Receiver() = default;
  explicit Receiver(std::shared_ptr<internal::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // try_recv: the oldest queued value, without waiting.
  std::optional<T> try_recv() {
    if (!s_) return std::nullopt;
    std::lock_guard lock(s_->mutex);
    if (s_->queue.empty()) return std::nullopt;
    T v = std::move(s_->queue.front());
    s_->queue.pop_front();
    return v;
  }
  // recv_now: recv_for without any wait (and without the timed wait's
  // system call).
  Recv recv_now(T& out) {
    if (!s_) return Recv::closed;
    std::lock_guard lock(s_->mutex);
    if (!s_->queue.empty()) {
      out = std::move(s_->queue.front());
      s_->queue.pop_front();
      return Recv::value;
    }
    return s_->senders == 0 ? Recv::closed : Recv::timeout;
  }
  // recv_for waits up to `wait` for a value; closed when the queue is
  // empty and every sender is gone.
  template <class Rep, class Period>
  Recv recv_for(std::chrono::duration<Rep, Period> wait, T& out) {
    if (!s_) return Recv::closed;
    std::unique_lock lock(s_->mutex);
    s_->ready.wait_for(lock, wait, [&] { return !s_->queue.empty() || s_->senders == 0; });
    if (!s_->queue.empty()) {
      out = std::move(s_->queue.front());
      s_->queue.pop_front();
      return Recv::value;
    }
    return s_->senders == 0 ? Recv::closed : Recv::timeout;
  }
  // close drops the queued values; later sends fail.
  void close() {
    if (!s_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(s_->mutex);
      s_->receiver = false;
      dropped.swap(s_->queue);
    }
    s_.reset();
  }

 private:
  std::shared_ptr<internal::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<internal::ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace ui
