// Channel: a bounded first-in first-out queue between the store's writers and its workers,
// with sending and receiving handles.
//
//   send      waits while the channel is full; gives up (returns false) once the channel is
//             closed or its last Receiver is gone
//   try_send  never waits: a message that does not fit, or finds the channel closed or
//             without receivers, is dropped (returns false)
//   recv      waits for a message; none once the channel is closed and drained, or its last
//             Sender is gone and it is drained
//   try_recv  never waits
//   take_all  takes every queued message at once, never waits
//   close     refuses every later send and wakes every waiting sender and receiver
//
// Workers re-send idempotent messages with try_send, so a worker never blocks on its own full
// channel, and close never waits for space: shutdown cannot deadlock with the workers.
//
// Thread-safe: one mutex guards the queue and the counts; waits use two condition variables.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quelm::ostrel {

template <class T>
class Channel {
 public:
  class Sender;
  class Receiver;

  // Both ends of a new channel holding up to `capacity` messages (at least 1).
  static std::pair<Sender, Receiver> bounded(size_t capacity) {
    auto core = std::make_shared<Core>(capacity == 0 ? 1 : capacity);
    return {Sender(core), Receiver(core)};
  }

 private:
  struct Core {
    explicit Core(size_t cap) : capacity(cap) {}
    const size_t capacity;
    std::mutex mu;
    std::condition_variable not_full;
    std::condition_variable not_empty;
    std::deque<T> queue;  // guarded by mu
    size_t senders = 0;   // guarded by mu
    size_t receivers = 0; // guarded by mu
    bool closed = false;  // guarded by mu

    bool refuses() const { return closed || receivers == 0; }
  };

  // Counts the live handles of one kind, so that the other end can tell it is gone.
  template <size_t Core::*Count>
  class Handle {
   public:
    Handle() = default;
    explicit Handle(std::shared_ptr<Core> core) : core_(std::move(core)) { adjust(+1); }
    Handle(const Handle& o) : core_(o.core_) { adjust(+1); }
    Handle(Handle&& o) noexcept : core_(std::move(o.core_)) {}
    Handle& operator=(Handle o) noexcept {
      std::swap(core_, o.core_);
      return *this;
    }
    ~Handle() { adjust(-1); }

   protected:
    void adjust(int delta) {
      if (!core_) return;
      std::lock_guard lock(core_->mu);
      (*core_).*Count += delta;
      if ((*core_).*Count == 0) {
        core_->not_full.notify_all();
        core_->not_empty.notify_all();
      }
    }
    std::shared_ptr<Core> core_;
  };

 public:
  class Sender : public Handle<&Core::senders> {
    using Base = Handle<&Core::senders>;

   public:
    using Base::Base;

    bool send(T message) const {
      Core& c = *this->core_;
      std::unique_lock lock(c.mu);
      c.not_full.wait(lock, [&] { return c.refuses() || c.queue.size() < c.capacity; });
      if (c.refuses()) return false;
      c.queue.push_back(std::move(message));
      c.not_empty.notify_one();
      return true;
    }
    bool try_send(T message) const {
      Core& c = *this->core_;
      std::lock_guard lock(c.mu);
      if (c.refuses() || c.queue.size() >= c.capacity) return false;
      c.queue.push_back(std::move(message));
      c.not_empty.notify_one();
      return true;
    }
    void close() const {
      Core& c = *this->core_;
      std::lock_guard lock(c.mu);
      c.closed = true;
      c.not_full.notify_all();
      c.not_empty.notify_all();
    }
    size_t len() const {
      std::lock_guard lock(this->core_->mu);
      return this->core_->queue.size();
    }
    size_t capacity() const { return this->core_->capacity; }
  };

  class Receiver : public Handle<&Core::receivers> {
    using Base = Handle<&Core::receivers>;

   public:
    using Base::Base;

    std::optional<T> recv() const {
      Core& c = *this->core_;
      std::unique_lock lock(c.mu);
      c.not_empty.wait(lock, [&] { return !c.queue.empty() || c.closed || c.senders == 0; });
      return pop(c);
    }
    std::optional<T> try_recv() const {
      Core& c = *this->core_;
      std::lock_guard lock(c.mu);
      return pop(c);
    }
    // Every queued message at once, without waiting; a waiting sender finds room. The caller
    // destroys them, outside the channel's lock, as it does try_recv's.
    std::deque<T> take_all() const {
      Core& c = *this->core_;
      std::deque<T> taken;
      std::lock_guard lock(c.mu);
      taken.swap(c.queue);
      c.not_full.notify_all();
      return taken;
    }

   private:
    // One optional on every path: with a second return of nullopt, gcc 12 at -O3 takes the
    // message's storage for uninitialised wherever the caller never lets the message escape.
    static std::optional<T> pop(Core& c) {
      std::optional<T> message;
      if (!c.queue.empty()) {
        message.emplace(std::move(c.queue.front()));
        c.queue.pop_front();
        c.not_full.notify_one();
      }
      return message;
    }
  };
};

}  // namespace quelm::ostrel
