// Structured diagnostics: level, target, message and key-value fields. No sink is installed
// by default, so events are dropped and nothing is printed; an embedding application (or a
// test) installs one. Thread-safe.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quelm {

enum class LogLevel : uint8_t { Error, Warn, Info, Debug, Trace };
std::string_view log_level_name(LogLevel level);

struct LogField {
  std::string key;
  std::string value;

  LogField(std::string_view k, std::string_view v) : key(k), value(v) {}
  LogField(std::string_view k, const char* v) : key(k), value(v) {}
  LogField(std::string_view k, const std::string& v) : key(k), value(v) {}
  LogField(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <class T, std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>, int> = 0>
  LogField(std::string_view k, T v) : key(k), value(fmt::to_string(v)) {}
};

struct LogEvent {
  LogLevel level;
  std::string target;
  std::string message;
  std::vector<LogField> fields;

  // The value of a field, or nullptr.
  const std::string* field(std::string_view key) const;
};

using LogSink = std::function<void(const LogEvent&)>;

// Installs a sink for every later event (nullptr removes it).
void set_log_sink(std::shared_ptr<const LogSink> sink);

namespace detail {
extern std::atomic<bool> g_log_sink_installed;
void dispatch_log(LogLevel level, std::string_view target, std::string_view message,
                  std::initializer_list<LogField> fields);
}  // namespace detail

inline bool log_enabled() { return detail::g_log_sink_installed.load(std::memory_order_relaxed); }

inline void log_event(LogLevel level, std::string_view target, std::string_view message,
                      std::initializer_list<LogField> fields = {}) {
  if (log_enabled()) detail::dispatch_log(level, target, message, fields);
}
inline void log_warn(std::string_view target, std::string_view message, std::initializer_list<LogField> fields = {}) {
  log_event(LogLevel::Warn, target, message, fields);
}
inline void log_info(std::string_view target, std::string_view message, std::initializer_list<LogField> fields = {}) {
  log_event(LogLevel::Info, target, message, fields);
}
inline void log_debug(std::string_view target, std::string_view message, std::initializer_list<LogField> fields = {}) {
  log_event(LogLevel::Debug, target, message, fields);
}
inline void log_error(std::string_view target, std::string_view message, std::initializer_list<LogField> fields = {}) {
  log_event(LogLevel::Error, target, message, fields);
}

// Collects every event while it lives; for tests. Only one capture may be active at a time.
class ScopedLogCapture {
 public:
  ScopedLogCapture();
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  std::vector<LogEvent> events() const;
  // Events whose message equals `message`.
  std::vector<LogEvent> find(std::string_view message) const;
  void clear();

 private:
  struct State {
    mutable std::mutex mu;
    std::vector<LogEvent> events;
  };
  std::shared_ptr<State> state_;
};

}  // namespace quelm
