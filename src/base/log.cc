/*
 * Hands log events to one process-wide sink held in g_sink, and offers a capture that stores them
 * in memory. log_event in the header tests the atomic flag first, so without a sink an event costs
 * one relaxed load; dispatch_log then fetches the pointer under g_sink_mu. set_log_sink changes
 * flag and pointer under that same lock.
 */
#include "base/log.h"

namespace quelm {
namespace {

std::mutex g_sink_mu;
std::shared_ptr<const LogSink> g_sink;  // guarded by g_sink_mu

}  // namespace

namespace detail {

std::atomic<bool> g_log_sink_installed{false};

void dispatch_log(LogLevel level, std::string_view target, std::string_view message,
                  std::initializer_list<LogField> fields) {
  std::shared_ptr<const LogSink> sink;
  {
    std::lock_guard<std::mutex> lock(g_sink_mu);
    sink = g_sink;
  }
  // The flag was read without the lock, so the sink may be gone by now. The call below runs
  // outside g_sink_mu, so a sink may itself log or replace the sink without deadlocking on it.
  if (!sink) return;
  (*sink)(LogEvent{level, std::string(target), std::string(message), std::vector<LogField>(fields)});
}

}  // namespace detail

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Trace: return "TRACE";
  }
  return "TRACE";
}

const std::string* LogEvent::field(std::string_view key) const {
  for (const LogField& f : fields) {
    if (f.key == key) return &f.value;
  }
  return nullptr;
}

void set_log_sink(std::shared_ptr<const LogSink> sink) {
  std::lock_guard<std::mutex> lock(g_sink_mu);
  detail::g_log_sink_installed.store(sink != nullptr, std::memory_order_relaxed);
  g_sink = std::move(sink);
}

ScopedLogCapture::ScopedLogCapture() : state_(std::make_shared<State>()) {
  // A dispatch that copied the sink earlier can outlast this object; the weak pointer then fails
  // to lock and the event is dropped.
  std::weak_ptr<State> weak = state_;
  set_log_sink(std::make_shared<const LogSink>([weak](const LogEvent& e) {
    if (auto s = weak.lock()) {
      std::lock_guard<std::mutex> lock(s->mu);
      s->events.push_back(e);
    }
  }));
}

ScopedLogCapture::~ScopedLogCapture() { set_log_sink(nullptr); }

std::vector<LogEvent> ScopedLogCapture::events() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->events;
}

std::vector<LogEvent> ScopedLogCapture::find(std::string_view message) const {
  std::vector<LogEvent> out;
  std::lock_guard<std::mutex> lock(state_->mu);
  for (const LogEvent& e : state_->events) {
    if (e.message == message) out.push_back(e);
  }
  return out;
}

void ScopedLogCapture::clear() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->events.clear();
}

}  // namespace quelm
