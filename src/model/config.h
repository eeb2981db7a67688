// Config: the whole configuration of a database, read from the QUELMDB_ environment
// variables (plus the fallback HOST) and fixed values. There is no configuration file.
//
// A fresh Config is built at every open and copied whole into the handle and the engine;
// nothing changes a copy afterwards. Reading the environment never fails: an unset variable
// gives its default, an unusable value gives its default and (for most settings) a warning
// through base/log.h. Secret-bearing settings are held as `Secret`, whose every printable
// form is redacted, and their values never reach a diagnostic.
//
// The environment is reached through an `EnvLookup`, so callers (and tests) can supply any
// source; `process_env()` is the real one. Building a Config is meant for open time, not for
// hot paths: it allocates and may emit about fifty debug events.
//
// Thread-safety: Config is a plain value. The free functions are safe to call from any
// thread; reading the process environment is not synchronised with setenv.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace quelm {

// ---- Environment access ----

// Returns the raw bytes of a variable, or nullopt when it is unset. The bytes may not be
// valid UTF-8; the parse rules treat such values as "non-Unicode".
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
EnvLookup process_env();
// A fixed set of variables; every other name is unset.
EnvLookup env_from_map(std::map<std::string, std::string> vars);

// One variable read: unset, set but not valid UTF-8, or set to a text.
struct EnvValue {
  enum class Kind : uint8_t { Unset, NonUnicode, Text };
  Kind kind = Kind::Unset;
  std::string text;  // only for Kind::Text

  bool is_text() const { return kind == Kind::Text; }
};
EnvValue read_env(const EnvLookup& env, std::string_view name);

// ---- Parsing helpers shared by the settings and the /proc readers ----

// Removes Unicode white space from both ends of valid UTF-8 text.
std::string_view trim_whitespace(std::string_view text);

// Why an unsigned decimal failed to parse.
enum class IntErrorKind : uint8_t { Empty, InvalidDigit, PosOverflow };
// The parser's own message for the kind, e.g. "invalid digit found in string".
std::string_view int_error_message(IntErrorKind kind);

// Strict unsigned decimal of T's width: an optional leading "+", then ASCII digits only,
// no blanks. A lone sign is an invalid digit.
template <class T>
tl::expected<T, IntErrorKind> parse_unsigned_decimal(std::string_view text);
extern template tl::expected<uint16_t, IntErrorKind> parse_unsigned_decimal<uint16_t>(std::string_view);
extern template tl::expected<uint32_t, IntErrorKind> parse_unsigned_decimal<uint32_t>(std::string_view);
extern template tl::expected<uint64_t, IntErrorKind> parse_unsigned_decimal<uint64_t>(std::string_view);

// The number and boolean rule: unset gives `fallback` silently; a non-Unicode value or one
// that does not parse gives `fallback` with a warning naming the variable. Booleans accept
// exactly "true" and "false". Forms: bool, uint16_t, uint32_t, uint64_t (the machine word is
// uint64_t on the supported platform).
template <class T>
T parse_env_or(const EnvLookup& env, std::string_view name, T fallback);
extern template bool parse_env_or<bool>(const EnvLookup&, std::string_view, bool);
extern template uint16_t parse_env_or<uint16_t>(const EnvLookup&, std::string_view, uint16_t);
extern template uint32_t parse_env_or<uint32_t>(const EnvLookup&, std::string_view, uint32_t);
extern template uint64_t parse_env_or<uint64_t>(const EnvLookup&, std::string_view, uint64_t);

// A size with an optional unit: "512", "2GB", "512 MiB". Both the decimal-looking and the
// binary units are powers of 1024. The error is the message text that the memory-limit
// warning quotes.
tl::expected<uint64_t, std::string> parse_memory_limit(std::string_view text);

// ---- Enumerations ----

enum class PrefetchMode : uint8_t { Auto = 0, Enabled = 1, Disabled = 2 };
enum class BackendKind : uint8_t { RocksDb = 0, Ostrel = 1, InMemory = 2 };
enum class LogFormat : uint8_t { Compact = 0, Json = 1, Full = 2 };
// Used by the query language's search profiles; kept with the other setting types.
enum class SearchProfileMode : uint8_t { Keyword = 0, Vector = 1, Hybrid = 2 };

// The hybrid options of a search request or an IQL PROFILE clause. Without a profile a search
// behaves as Hybrid with neither option set.
struct SearchProfileConfig {
  SearchProfileMode mode = SearchProfileMode::Hybrid;
  std::optional<uint64_t> rrf_k;        // the reciprocal-rank-fusion constant
  std::optional<uint64_t> candidate_k;  // candidates fetched per leg
  bool operator==(const SearchProfileConfig&) const = default;
};

// "SearchProfileConfig { mode: Hybrid, rrf_k: Some(60), candidate_k: None }"
std::string debug_string(const SearchProfileConfig& profile);

std::string_view to_string(PrefetchMode m);
std::string_view to_string(BackendKind k);
std::string_view to_string(LogFormat f);
std::string_view to_string(SearchProfileMode m);

// Trims and lower-cases: "1"/"on"/"true"/"enabled" -> Enabled, "0"/"off"/"false"/"disabled"
// -> Disabled, "auto" -> Auto; nullopt for any other word.
std::optional<PrefetchMode> prefetch_mode_from_env_value(std::string_view text);
// Trims and lower-cases: "1"/"json"/"true" -> Json, "full"/"verbose" -> Full, anything else
// Compact.
LogFormat log_format_from_env_value(std::string_view text);

// Reads only QUELMDB_PREFETCH, with the same rule and warning as Config. For code that needs
// the prefetch mode before any database is open; callers should cache the answer rather than
// call this per query.
PrefetchMode prefetch_mode_from_env(const EnvLookup& env);
// The process environment's prefetch mode, read on the first call and remembered for the
// life of the process, so a reader that runs per query never touches the environment.
PrefetchMode process_env_prefetch_mode();

// ---- Value types of the settings ----

// A secret-bearing setting (API keys, token secrets, encryption keys). The value is only
// reachable through expose(); every stream, fmt and debug form prints "<redacted>".
class Secret {
 public:
  explicit Secret(std::string value) : value_(std::move(value)) {}
  const std::string& expose() const { return value_; }
  bool operator==(const Secret&) const = default;

 private:
  std::string value_;
};
inline constexpr std::string_view kRedacted = "<redacted>";
inline std::ostream& operator<<(std::ostream& os, const Secret&) { return os << kRedacted; }

// An IPv4 or IPv6 address (no prefix length, no port).
struct IpAddress {
  bool is_v6 = false;
  std::array<uint8_t, 16> octets{};  // IPv4 uses the first four

  // Whole dotted-decimal IPv4 first, then a whole IPv6 address.
  static std::optional<IpAddress> parse(std::string_view text);
  std::string to_string() const;
  bool operator==(const IpAddress&) const = default;
};

struct InsertBatchConfig {
  bool enabled = false;
  uint64_t max_batch_records = 32;
  uint64_t max_wait_ms = 1;
  uint64_t max_queued_records = 1024;
  bool operator==(const InsertBatchConfig&) const = default;
};

// 2 x the available CPUs, 16 when the count is unavailable.
uint64_t default_max_blocking_threads();

// The whole configuration. A default-constructed Config holds every default, as if no
// variable were set (without reading the environment or emitting events).
struct Config {
  std::string storage_path = "quelmdb_data";
  std::string host = "127.0.0.1";
  uint16_t port = 8080;
  std::string llm_url = "http://127.0.0.1:11434";
  std::string llm_model = "all-minilm";
  std::string llm_summarize_model = "llama3";
  std::string local_model = "embeddings/models/multilingual-e5-small/onnx";
  std::optional<Secret> openai_api_key;
  std::string openai_model = "text-embedding-3-small";
  std::string embedding_provider = "ollama";
  std::optional<uint64_t> memory_limit;
  PrefetchMode prefetch = PrefetchMode::Disabled;
  BackendKind backend = BackendKind::Ostrel;
  uint64_t max_blocking_threads = default_max_blocking_threads();
  uint64_t max_connections = 2 * default_max_blocking_threads();
  uint64_t pool_acquire_timeout_ms = 5000;
  uint32_t circuit_breaker_failure_threshold = 5;
  uint64_t circuit_breaker_open_timeout_secs = 30;
  uint64_t insert_lock_timeout_ms = 5000;
  uint64_t file_lock_timeout_ms = 1000;
  std::optional<Secret> api_key;
  std::optional<Secret> alt_api_key;
  std::optional<Secret> jwt_secret;
  bool require_auth = false;
  uint32_t rate_limit_rpm = 600;
  std::vector<IpAddress> trusted_proxies;
  std::vector<std::string> allowed_origins;
  std::optional<uint32_t> batch_size;
  InsertBatchConfig insert_batch;
  std::optional<uint32_t> version_history_limit = 32;
  std::map<std::string, uint64_t> memory_default_ttl_ms;
  uint32_t quarantine_review_default_days = 30;
  std::optional<float> confidence_threshold;
  uint64_t ttl_sweep_interval_ms = 60000;
  std::optional<uint32_t> bulk_commit_interval;
  std::optional<uint32_t> wal_buffer_size;
  std::optional<uint32_t> flush_threshold;
  std::optional<std::string> tls_cert;
  std::optional<Secret> tls_key;
  LogFormat log_format = LogFormat::Compact;
  std::optional<Secret> encryption_key;
  uint64_t wal_shards = 4;
  std::optional<uint32_t> flat_threshold = 10000;
  std::optional<std::filesystem::path> export_base_dir;
  std::optional<std::filesystem::path> backup_dir;
  std::optional<std::filesystem::path> audit_log_path;
  uint64_t audit_max_bytes = 10485760;
  uint32_t audit_max_files = 5;
  std::optional<std::filesystem::path> dashboard_dir;

  // Fixed settings that no variable sets.
  bool read_only = false;
  bool index_mmap = true;
  bool index_mmap_force = false;
  // The log's syncs (docs/wal_format.md, "Sync modes"): 0 syncs every append before it
  // returns; 1 shares syncs between writers, each write waiting for one once flush_threshold
  // records (1 when unset) are unsynced; 2 never waits for one. In 1 and 2 the keyspace store
  // is held behind the log's syncs.
  uint8_t wal_sync_mode = 1;
  double memory_pressure_ratio = 0.8;
  double evict_weight_hits = 1.0;
  double evict_weight_confidence = 2.0;
  double evict_weight_importance = 3.0;
  double evict_weight_recency = 1.0;
  double evict_fraction = 0.2;

  // Reads the process environment: the configuration a database opens with.
  static Config from_env();
  // Reads the given environment, in the fixed order of the fields above.
  static Config from_env(const EnvLookup& env);

  Config clone() const { return *this; }

  // Structural form for diagnostics; secret-bearing fields appear as "<redacted>".
  std::string debug() const;

  bool operator==(const Config&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Config& c) { return os << c.debug(); }

// The version text reported to Python: QUELMDB_REPORTED_VERSION trimmed when it is set,
// valid UTF-8 and not blank; otherwise "0.8.0".
inline constexpr std::string_view kDefaultReportedVersion = "0.8.0";
std::string reported_version();
std::string reported_version(const EnvLookup& env);

}  // namespace quelm

template <>
struct fmt::formatter<quelm::Secret> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quelm::Secret&, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(quelm::kRedacted, ctx);
  }
};
