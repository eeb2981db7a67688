/*
 * Checks how the configuration is built from environment variables: defaults, parsing rules,
 * limits, and the exact text of the warnings for values it refuses. Most tests pass a small map of
 * variables through load, then compare fields of the result and the log events captured meanwhile.
 * A refused value does not stop loading; the setting keeps its default or stays absent, and
 * whether a warning appears depends on the setting. Other tests cover secrets, which must not show
 * in logs or printed forms, and the helpers for integers, memory sizes, whitespace, the reported
 * version and search profiles.
 */
#include "model/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "model/hardware.h"

namespace quelm::config_test {
namespace {

using Vars = std::map<std::string, std::string>;

// Takes the variables from the map, not from the process environment, so a test sees just the
// settings it names.
Config load(const Vars& vars) { return Config::from_env(env_from_map(vars)); }

// Keeps the order in which the warnings were logged and drops other levels. Callers match the
// whole list, so an extra or repeated warning fails the test as well as a missing one.
std::vector<std::string> warnings(const ScopedLogCapture& cap) {
  std::vector<std::string> out;
  for (const LogEvent& e : cap.events()) {
    if (e.level == LogLevel::Warn) out.push_back(e.message);
  }
  return out;
}

// Neither byte can occur in UTF-8, so this stands for a variable that is set but has no readable
// text.
const std::string kBadUtf8 = "\xff\xfe";

TEST(ConfigDefaults, NoVariablesGiveTheTableDefaults) {
  // The capture has to exist before load runs, since the warnings are logged during loading.
  ScopedLogCapture cap;
  const Config c = load({});
  EXPECT_TRUE(warnings(cap).empty());
  // Loading with no variables has to agree with a default-constructed Config, so a default changed
  // in one place must be changed in the other too.
  EXPECT_EQ(c, Config{});
  EXPECT_EQ(c.storage_path, "quelmdb_data");
  EXPECT_EQ(c.host, "127.0.0.1");
  EXPECT_EQ(c.port, 8080);
  EXPECT_EQ(c.llm_model, "all-minilm");
  EXPECT_EQ(c.llm_summarize_model, "llama3");
  EXPECT_EQ(c.local_model, "embeddings/models/multilingual-e5-small/onnx");
  EXPECT_EQ(c.openai_model, "text-embedding-3-small");
  EXPECT_EQ(c.embedding_provider, "ollama");
  EXPECT_FALSE(c.openai_api_key || c.api_key || c.alt_api_key || c.jwt_secret || c.encryption_key || c.tls_key);
  EXPECT_FALSE(c.memory_limit);
  EXPECT_EQ(c.prefetch, PrefetchMode::Disabled);
  EXPECT_EQ(c.backend, BackendKind::Ostrel);
  const auto cpus = HardwareScout::available_cpus();
  // Two threads per CPU, or 16 when the CPU count is unknown. With 8 CPUs this gives 16 threads
  // and, doubled again, 32 connections.
  EXPECT_EQ(c.max_blocking_threads, cpus ? 2 * *cpus : 16);
  EXPECT_EQ(c.max_connections, 2 * c.max_blocking_threads);
  EXPECT_EQ(c.pool_acquire_timeout_ms, 5000u);
  EXPECT_EQ(c.circuit_breaker_failure_threshold, 5u);
  EXPECT_EQ(c.circuit_breaker_open_timeout_secs, 30u);
  EXPECT_EQ(c.insert_lock_timeout_ms, 5000u);
  EXPECT_EQ(c.file_lock_timeout_ms, 1000u);
  EXPECT_FALSE(c.require_auth);
  EXPECT_EQ(c.rate_limit_rpm, 600u);
  EXPECT_TRUE(c.trusted_proxies.empty());
  EXPECT_TRUE(c.allowed_origins.empty());
  EXPECT_FALSE(c.batch_size);
  // The fields in order are enabled, records per batch, wait in milliseconds, and queued records.
  EXPECT_EQ(c.insert_batch, (InsertBatchConfig{false, 32, 1, 1024}));
  EXPECT_EQ(c.version_history_limit, 32u);
  EXPECT_TRUE(c.memory_default_ttl_ms.empty());
  EXPECT_EQ(c.quarantine_review_default_days, 30u);
  EXPECT_FALSE(c.confidence_threshold);
  EXPECT_EQ(c.ttl_sweep_interval_ms, 60000u);
  EXPECT_FALSE(c.bulk_commit_interval || c.wal_buffer_size || c.flush_threshold);
  EXPECT_FALSE(c.tls_cert);
  EXPECT_EQ(c.log_format, LogFormat::Compact);
  EXPECT_EQ(c.wal_shards, 4u);
  EXPECT_EQ(c.flat_threshold, 10000u);
  EXPECT_FALSE(c.export_base_dir || c.backup_dir || c.audit_log_path || c.dashboard_dir);
  // 10 MiB, that is 10 x 1024 x 1024.
  EXPECT_EQ(c.audit_max_bytes, 10485760u);
  EXPECT_EQ(c.audit_max_files, 5u);
  // Fixed settings.
  EXPECT_FALSE(c.read_only);
  EXPECT_TRUE(c.index_mmap);
  EXPECT_FALSE(c.index_mmap_force);
  EXPECT_EQ(c.wal_sync_mode, 1);
  EXPECT_DOUBLE_EQ(c.memory_pressure_ratio, 0.8);
  EXPECT_DOUBLE_EQ(c.evict_weight_hits, 1.0);
  EXPECT_DOUBLE_EQ(c.evict_weight_confidence, 2.0);
  EXPECT_DOUBLE_EQ(c.evict_weight_importance, 3.0);
  EXPECT_DOUBLE_EQ(c.evict_weight_recency, 1.0);
  EXPECT_DOUBLE_EQ(c.evict_fraction, 0.2);
}

TEST(ConfigText, HostFallsBackToHostThenLoopback) {
  EXPECT_EQ(load({{"HOST", "box.local"}}).host, "box.local");
  EXPECT_EQ(load({{"HOST", "box.local"}, {"QUELMDB_HOST", "10.0.0.1"}}).host, "10.0.0.1");
  // A non-Unicode QUELMDB_HOST gives no text, so HOST is tried.
  EXPECT_EQ(load({{"HOST", "box.local"}, {"QUELMDB_HOST", kBadUtf8}}).host, "box.local");
  // With neither variable readable, the built-in loopback address is used.
  EXPECT_EQ(load({{"HOST", kBadUtf8}}).host, "127.0.0.1");
}

TEST(ConfigText, TextAndPathsAreTakenAsSetAndNonUnicodeFallsBackSilently) {
  ScopedLogCapture cap;
  // Text is taken exactly as given: spaces stay, and an empty string counts as set and replaces
  // the default.
  Config c = load({{"QUELMDB_STORAGE_PATH", " spaced "},
                   {"QUELMDB_LLM_MODEL", ""},
                   {"QUELMDB_OPENAI_MODEL", kBadUtf8},
                   {"QUELMDB_EXPORT_BASE_DIR", ""},
                   {"QUELMDB_AUDIT_LOG_PATH", "/var/log/q/audit.jsonl"},
                   {"QUELMDB_BACKUP_DIR", kBadUtf8},
                   {"QUELMDB_TLS_CERT", "cert.pem"}});
  EXPECT_EQ(c.storage_path, " spaced ");
  EXPECT_EQ(c.llm_model, "");
  EXPECT_EQ(c.openai_model, "text-embedding-3-small");
  // An empty path is present and empty, unlike the unreadable backup directory below, which is
  // absent.
  EXPECT_EQ(c.export_base_dir, std::filesystem::path(""));
  EXPECT_EQ(c.audit_log_path, std::filesystem::path("/var/log/q/audit.jsonl"));
  EXPECT_FALSE(c.backup_dir);
  EXPECT_EQ(c.tls_cert, "cert.pem");
  // Unreadable text settings fall back without a word, while the numeric settings in the next test
  // warn about the same bytes.
  EXPECT_TRUE(warnings(cap).empty());
}

// One variable, its raw value, and the single warning that loading it must log.
struct NumberCase {
  std::string name;
  std::string value;
  std::string warning;  // empty: no warning
};

TEST(ConfigNumbers, ParseRuleAndWarnings) {
  // A number may have one leading plus and otherwise only digits: no spaces, no minus sign. Range
  // follows the width of the setting, so 70000 is too large for the 16-bit port, and 4294967296 is
  // one more than 32 bits can hold. Booleans accept exactly "true" or "false", with no other case
  // and no spaces.
  const std::vector<NumberCase> cases = {
      {"QUELMDB_PORT", "+8081", ""},
      {"QUELMDB_PORT", " 8081",
       "Invalid value for QUELMDB_PORT: \" 8081\" (invalid digit found in string) — using default"},
      {"QUELMDB_PORT", "70000",
       "Invalid value for QUELMDB_PORT: \"70000\" (number too large to fit in target type) — using default"},
      {"QUELMDB_PORT", "+", "Invalid value for QUELMDB_PORT: \"+\" (invalid digit found in string) — using default"},
      {"QUELMDB_PORT", "-1", "Invalid value for QUELMDB_PORT: \"-1\" (invalid digit found in string) — using default"},
      {"QUELMDB_WAL_SHARDS", "",
       "Invalid value for QUELMDB_WAL_SHARDS: \"\" (cannot parse integer from empty string) — using default"},
      {"QUELMDB_WAL_SHARDS", kBadUtf8, "Non-Unicode value for QUELMDB_WAL_SHARDS — using default"},
      {"QUELMDB_RATE_LIMIT_RPM", "4294967296",
       "Invalid value for QUELMDB_RATE_LIMIT_RPM: \"4294967296\" (number too large to fit in target type) — using "
       "default"},
      {"QUELMDB_REQUIRE_AUTH", "TRUE",
       "Invalid value for QUELMDB_REQUIRE_AUTH: \"TRUE\" (provided string was not `true` or `false`) — using "
       "default"},
      {"QUELMDB_REQUIRE_AUTH", "true ",
       "Invalid value for QUELMDB_REQUIRE_AUTH: \"true \" (provided string was not `true` or `false`) — using "
       "default"},
  };
  for (const NumberCase& tc : cases) {
    SCOPED_TRACE(tc.name + "=" + tc.value);
    // A new capture for each case keeps the warnings of earlier cases out of the comparison.
    ScopedLogCapture cap;
    load({{tc.name, tc.value}});
    const auto w = warnings(cap);
    if (tc.warning.empty()) {
      EXPECT_TRUE(w.empty());
    } else {
      EXPECT_THAT(w, ::testing::ElementsAre(tc.warning));
    }
  }
}

TEST(ConfigNumbers, ValuesAndZeroMeansAbsent) {
  EXPECT_EQ(load({{"QUELMDB_PORT", "+8081"}}).port, 8081);
  EXPECT_EQ(load({{"QUELMDB_PORT", " 8081"}}).port, 8080);
  EXPECT_EQ(load({{"QUELMDB_PORT", "70000"}}).port, 8080);
  EXPECT_EQ(load({{"QUELMDB_PORT", "65535"}}).port, 65535);
  EXPECT_EQ(load({{"QUELMDB_WAL_SHARDS", ""}}).wal_shards, 4u);
  // Zero is an ordinary value here and is kept, unlike in the settings further down where it
  // switches the option off.
  EXPECT_EQ(load({{"QUELMDB_WAL_SHARDS", "0"}}).wal_shards, 0u);
  // The greatest 64-bit value is accepted; one more, in the check after it, overflows and gives
  // the default of 5000.
  EXPECT_EQ(load({{"QUELMDB_INSERT_LOCK_TIMEOUT_MS", "18446744073709551615"}}).insert_lock_timeout_ms,
            18446744073709551615ULL);
  EXPECT_EQ(load({{"QUELMDB_INSERT_LOCK_TIMEOUT_MS", "18446744073709551616"}}).insert_lock_timeout_ms, 5000u);
  EXPECT_TRUE(load({{"QUELMDB_REQUIRE_AUTH", "true"}}).require_auth);
  EXPECT_FALSE(load({{"QUELMDB_REQUIRE_AUTH", "TRUE"}}).require_auth);

  // For this limit, the flat threshold and the flush threshold, zero means no value at all. That
  // differs from unreadable text: "abc" for the flat threshold brings back the default of 10000.
  EXPECT_FALSE(load({{"QUELMDB_VERSION_HISTORY_LIMIT", "0"}}).version_history_limit);
  EXPECT_EQ(load({{"QUELMDB_VERSION_HISTORY_LIMIT", "7"}}).version_history_limit, 7u);
  EXPECT_FALSE(load({{"QUELMDB_FLAT_THRESHOLD", "0"}}).flat_threshold);
  EXPECT_EQ(load({{"QUELMDB_FLAT_THRESHOLD", "abc"}}).flat_threshold, 10000u);
  EXPECT_EQ(load({{"QUELMDB_WAL_BUFFER_SIZE", "131072"}}).wal_buffer_size, 131072u);
  EXPECT_FALSE(load({{"QUELMDB_FLUSH_THRESHOLD", "0"}}).flush_threshold);
  EXPECT_EQ(load({{"QUELMDB_BATCH_SIZE", "+12"}}).batch_size, 12u);
  // Zero passes through unchanged at this level; the audit logger raises it to one when it opens.
  EXPECT_EQ(load({{"QUELMDB_AUDIT_MAX_FILES", "0"}}).audit_max_files, 0u);
  // max_connections defaults to twice the blocking-thread default, not the parsed value.
  const Config c = load({{"QUELMDB_MAX_BLOCKING_THREADS", "3"}});
  EXPECT_EQ(c.max_blocking_threads, 3u);
  // Setting the thread count to 3 therefore does not bring the connections down to 6.
  EXPECT_EQ(c.max_connections, 2 * default_max_blocking_threads());
}

TEST(ParseUnsignedDecimal, Kinds) {
  // The result type sets the range: 65535 is the last value that fits 16 bits, and 65536 is
  // reported as overflow, not as a bad digit.
  EXPECT_EQ(parse_unsigned_decimal<uint16_t>("65535"), 65535);
  EXPECT_EQ(parse_unsigned_decimal<uint16_t>("+0"), 0);
  EXPECT_EQ(parse_unsigned_decimal<uint16_t>("65536").error(), IntErrorKind::PosOverflow);
  EXPECT_EQ(parse_unsigned_decimal<uint32_t>("").error(), IntErrorKind::Empty);
  // Only one sign is allowed, so the second plus is read as a bad digit. Digit separators and
  // hexadecimal prefixes are refused in the same way.
  EXPECT_EQ(parse_unsigned_decimal<uint32_t>("++1").error(), IntErrorKind::InvalidDigit);
  EXPECT_EQ(parse_unsigned_decimal<uint32_t>("1_000").error(), IntErrorKind::InvalidDigit);
  EXPECT_EQ(parse_unsigned_decimal<uint64_t>("0x10").error(), IntErrorKind::InvalidDigit);
  // Leading zeros do not count towards overflow, even when the text has more digits than the
  // greatest 64-bit number.
  EXPECT_EQ(parse_unsigned_decimal<uint64_t>("000000000000000000000042"), 42u);
}

// Holds either the size in bytes or the complete error text, so the wording is checked too.
struct MemoryCase {
  std::string text;
  tl::expected<uint64_t, std::string> want;
};

TEST(ParseMemoryLimit, UnitsAndErrors) {
  const auto err = [](std::string s) { return tl::unexpected(std::move(s)); };
  // Units step by 1024 whether written KB or KiB, in any letter case: 2GB is 2 x 1024^3 =
  // 2147483648. The TB pair sits at the edge of 64 bits: 16777215 x 2^40 is 2^64 - 2^40 and fits,
  // while 16777216 x 2^40 is exactly 2^64 and overflows. One trailing letter, as in 512m, fails as
  // a number; two unknown letters, as in 5kx, are reported as a suffix.
  const std::vector<MemoryCase> cases = {
      {"512 MiB", 536870912ULL},
      {"2GB", 2147483648ULL},
      {"2gb", 2147483648ULL},
      {"1KB", 1024},
      {"3 kib", 3072},
      {"1TiB", 1099511627776ULL},
      {"  +7 Mb ", 7340032},
      {"512", 512},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ULL},
      {"16777215TB", 18446742974197923840ULL},
      {"512m", err("invalid memory limit \"512m\": expected a number with optional KB/MB/GB suffix")},
      {"1.5GB", err("invalid memory limit \"1.5GB\": expected a number with optional KB/MB/GB suffix")},
      {"12b", err("invalid memory limit \"12b\": expected a number with optional KB/MB/GB suffix")},
      {"k", err("invalid memory limit \"k\": expected a number with optional KB/MB/GB suffix")},
      {"GB", err("invalid memory limit \"GB\": expected a number with optional KB/MB/GB suffix")},
      {"5kx", err("invalid memory limit \"5kx\": unknown suffix \"kx\" — expected KB, MB, GB (or KiB, MiB, GiB)")},
      {"5 Ki", err("invalid memory limit \"5 Ki\": unknown suffix \"Ki\" — expected KB, MB, GB (or KiB, MiB, GiB)")},
      {"20000000000GB", err("memory limit \"20000000000GB\" overflows u64")},
      {"16777216TB", err("memory limit \"16777216TB\" overflows u64")},
      {"   ", err("empty memory limit")},
      {"", err("empty memory limit")},
      // A trailing multi-byte character is never split: no unit, so it fails as a number.
      {"5\xc3\xa9", err("invalid memory limit \"5\xc3\xa9\": expected a number with optional KB/MB/GB suffix")},
  };
  for (const MemoryCase& tc : cases) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(parse_memory_limit(tc.text), tc.want);
  }
}

TEST(ConfigMemoryLimit, WarningsLeaveTheLimitAbsent) {
  {
    ScopedLogCapture cap;
    EXPECT_EQ(load({{"QUELMDB_MEMORY_LIMIT", "512 MiB"}}).memory_limit, 536870912u);
    EXPECT_TRUE(warnings(cap).empty());
  }
  // The warning repeats the raw value and puts the parser's own error in parentheses. For
  // unreadable bytes there is no text to quote, so the message names the variable only.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"512m",
       "Invalid QUELMDB_MEMORY_LIMIT=\"512m\" (invalid memory limit \"512m\": expected a number with optional "
       "KB/MB/GB suffix) - ignoring"},
      {"   ", "Invalid QUELMDB_MEMORY_LIMIT=\"   \" (empty memory limit) - ignoring"},
      {"20000000000GB",
       "Invalid QUELMDB_MEMORY_LIMIT=\"20000000000GB\" (memory limit \"20000000000GB\" overflows u64) - ignoring"},
      {kBadUtf8, "Non-Unicode value for QUELMDB_MEMORY_LIMIT - ignoring"},
  };
  for (const auto& [text, warning] : bad) {
    SCOPED_TRACE(text);
    ScopedLogCapture cap;
    // A refused limit leaves the setting absent, the same as when the variable is not set.
    EXPECT_FALSE(load({{"QUELMDB_MEMORY_LIMIT", text}}).memory_limit);
    EXPECT_THAT(warnings(cap), ::testing::ElementsAre(warning));
  }
}

TEST(ConfigMemoryLimit, AuditMaxBytesFallsBackSilently) {
  ScopedLogCapture cap;
  // This setting uses the same size syntax as the memory limit, but a refused value gives the 10
  // MiB default and logs no warning.
  EXPECT_EQ(load({{"QUELMDB_AUDIT_MAX_BYTES", "bad"}}).audit_max_bytes, 10485760u);
  EXPECT_EQ(load({{"QUELMDB_AUDIT_MAX_BYTES", kBadUtf8}}).audit_max_bytes, 10485760u);
  EXPECT_EQ(load({{"QUELMDB_AUDIT_MAX_BYTES", "2MB"}}).audit_max_bytes, 2097152u);
  // Zero is a valid size and is kept here; the audit logger treats it as one byte.
  EXPECT_EQ(load({{"QUELMDB_AUDIT_MAX_BYTES", "0"}}).audit_max_bytes, 0u);
  EXPECT_TRUE(warnings(cap).empty());
}

TEST(ConfigEnums, PrefetchBackendAndLogFormat) {
  const std::string prefetch_warning =
      "Unrecognized QUELMDB_PREFETCH=\"yes\" — expected \"enabled\", \"disabled\", or \"auto\". Using default: "
      "Disabled";
  const std::string backend_warning =
      "Unrecognized QUELMDB_BACKEND=\"Memory\" — expected \"rocksdb\" or \"memory\". Using default: Ostrel";
  const std::string log_warning =
      "Unrecognized QUELMDB_LOG_FORMAT=\"xml\" — expected \"compact\", \"json\", or \"full\". Using default: Compact";
  // One set of variables with all three resulting settings, so a row also shows that a variable
  // leaves the other two settings alone.
  struct Case {
    Vars vars;
    PrefetchMode prefetch;
    BackendKind backend;
    LogFormat log;
    std::string warning;
  };
  // Short names for the defaults, so that the values that differ stand out in the table.
  const auto D = PrefetchMode::Disabled;
  const auto O = BackendKind::Ostrel;
  const auto C = LogFormat::Compact;
  // Prefetch and log format ignore letter case and surrounding spaces, but the backend name must
  // match exactly, so "Memory" is refused. A JSON switch of "1" or "true" wins over the log
  // format, which is then not even checked: "xml" beside it gives no warning. "TRUE" does not turn
  // the switch on, so the log format decides, and "verbose" means Full.
  const std::vector<Case> cases = {
      {{{"QUELMDB_PREFETCH", " AUTO "}}, PrefetchMode::Auto, O, C, ""},
      {{{"QUELMDB_PREFETCH", "on"}}, PrefetchMode::Enabled, O, C, ""},
      {{{"QUELMDB_PREFETCH", "Enabled"}}, PrefetchMode::Enabled, O, C, ""},
      {{{"QUELMDB_PREFETCH", "0"}}, D, O, C, ""},
      {{{"QUELMDB_PREFETCH", "off"}}, D, O, C, ""},
      {{{"QUELMDB_PREFETCH", "yes"}}, D, O, C, prefetch_warning},
      {{{"QUELMDB_PREFETCH", kBadUtf8}}, D, O, C, ""},
      {{{"QUELMDB_BACKEND", "rocksdb"}}, D, BackendKind::RocksDb, C, ""},
      {{{"QUELMDB_BACKEND", "ostrel"}}, D, O, C, ""},
      {{{"QUELMDB_BACKEND", "memory"}}, D, BackendKind::InMemory, C, ""},
      {{{"QUELMDB_BACKEND", "in-memory"}}, D, BackendKind::InMemory, C, ""},
      {{{"QUELMDB_BACKEND", "Memory"}}, D, O, C, backend_warning},
      {{{"QUELMDB_BACKEND", kBadUtf8}}, D, O, C, ""},
      {{{"QUELMDB_LOG_JSON", "1"}, {"QUELMDB_LOG_FORMAT", "full"}}, D, O, LogFormat::Json, ""},
      {{{"QUELMDB_LOG_JSON", "true"}, {"QUELMDB_LOG_FORMAT", "xml"}}, D, O, LogFormat::Json, ""},
      {{{"QUELMDB_LOG_JSON", "TRUE"}}, D, O, C, ""},
      {{{"QUELMDB_LOG_JSON", "TRUE"}, {"QUELMDB_LOG_FORMAT", "verbose"}}, D, O, LogFormat::Full, ""},
      {{{"QUELMDB_LOG_FORMAT", "Compact"}}, D, O, C, ""},
      {{{"QUELMDB_LOG_FORMAT", " JSON "}}, D, O, LogFormat::Json, ""},
      {{{"QUELMDB_LOG_FORMAT", "xml"}}, D, O, C, log_warning},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.vars.begin()->first + "=" + tc.vars.begin()->second);
    ScopedLogCapture cap;
    const Config c = load(tc.vars);
    EXPECT_EQ(c.prefetch, tc.prefetch);
    EXPECT_EQ(c.backend, tc.backend);
    EXPECT_EQ(c.log_format, tc.log);
    const auto w = warnings(cap);
    if (tc.warning.empty()) {
      EXPECT_TRUE(w.empty());
    } else {
      EXPECT_THAT(w, ::testing::ElementsAre(tc.warning));
    }
  }
  // The two helpers treat an unknown word differently: prefetch returns nothing and leaves the
  // choice to its caller, while the log format helper returns the default itself.
  EXPECT_EQ(prefetch_mode_from_env_value("bogus"), std::nullopt);
  EXPECT_EQ(log_format_from_env_value("bogus"), LogFormat::Compact);
  EXPECT_EQ(prefetch_mode_from_env(env_from_map({{"QUELMDB_PREFETCH", "auto"}})), PrefetchMode::Auto);
}

TEST(ConfigInsertBatch, ClampsAndZeroDefaults) {
  struct Case {
    Vars vars;
    InsertBatchConfig want;
  };
  // A batch may not hold more records than the queue: 5000 comes down to the default queue of
  // 1024. Zero for records or queue means the default, applied before that limit, so 0 records
  // with a queue of 8 becomes 32 and then 8. The wait stops at 60000 ms, and a wait of zero is
  // kept as zero.
  const std::vector<Case> cases = {
      {{{"QUELMDB_INSERT_BATCH_MAX_RECORDS", "5000"}}, {false, 1024, 1, 1024}},
      {{{"QUELMDB_INSERT_BATCH_WAIT_MS", "999999"}}, {false, 32, 60000, 1024}},
      {{{"QUELMDB_INSERT_BATCH_QUEUE", "0"}}, {false, 32, 1, 1024}},
      {{{"QUELMDB_INSERT_BATCH_MAX_RECORDS", "0"}, {"QUELMDB_INSERT_BATCH_QUEUE", "8"}}, {false, 8, 1, 8}},
      {{{"QUELMDB_INSERT_BATCH_ENABLED", "true"}, {"QUELMDB_INSERT_BATCH_WAIT_MS", "0"}}, {true, 32, 0, 1024}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.vars.begin()->first + "=" + tc.vars.begin()->second);
    EXPECT_EQ(load(tc.vars).insert_batch, tc.want);
  }
  ScopedLogCapture cap;
  load({{"QUELMDB_INSERT_BATCH_QUEUE", "many"}});
  EXPECT_THAT(warnings(cap), ::testing::ElementsAre("Invalid value for QUELMDB_INSERT_BATCH_QUEUE: \"many\" (invalid "
                                                    "digit found in string) — using default"));
  // One summary event covers the whole group and shows the values in effect, so the refused "many"
  // appears as the default 1024.
  const auto events = cap.find("QUELMDB_INSERT_BATCH_*");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(*events[0].field("max_queued_records"), "1024");
}

TEST(ConfigLists, TtlMap) {
  ScopedLogCapture cap;
  // Entries are split at commas and trimmed, and blank ones are skipped without a warning. A
  // repeated namespace keeps its last value, so agent/main ends at 1000, not 60000. A missing
  // colon or an empty namespace is reported as a wrong shape, while x:abc has the right shape and
  // fails on its number.
  const Config c =
      load({{"QUELMDB_MEMORY_DEFAULT_TTL_MS", "agent/main:60000, ,bad,:5,x:abc, agent/main : 1000 ,y: +5"}});
  const std::map<std::string, uint64_t> want = {{"agent/main", 1000}, {"y", 5}};
  EXPECT_EQ(c.memory_default_ttl_ms, want);
  EXPECT_THAT(warnings(cap),
              ::testing::ElementsAre(
                  "Invalid QUELMDB_MEMORY_DEFAULT_TTL_MS entry bad — expected `namespace:ms`; skipping",
                  "Invalid QUELMDB_MEMORY_DEFAULT_TTL_MS entry :5 — expected `namespace:ms`; skipping",
                  "Invalid QUELMDB_MEMORY_DEFAULT_TTL_MS entry \"x:abc\" (invalid digit found in string) — skipping"));
  const auto count = cap.find("QUELMDB_MEMORY_DEFAULT_TTL_MS");
  ASSERT_EQ(count.size(), 1u);
  // Counts the namespaces stored, not the entries accepted: three were valid, but two of them
  // share a name.
  EXPECT_EQ(*count[0].field("count"), "2");

  ScopedLogCapture cap2;
  // The colon and the namespace are there, so this fails as an empty number and not as a wrong
  // shape.
  EXPECT_TRUE(load({{"QUELMDB_MEMORY_DEFAULT_TTL_MS", "ns:"}}).memory_default_ttl_ms.empty());
  EXPECT_THAT(warnings(cap2), ::testing::ElementsAre("Invalid QUELMDB_MEMORY_DEFAULT_TTL_MS entry \"ns:\" (cannot "
                                                     "parse integer from empty string) — skipping"));
}

TEST(ConfigLists, TrustedProxiesAndOrigins) {
  ScopedLogCapture cap;
  const Config c = load({{"QUELMDB_TRUSTED_PROXIES", " 10.0.0.1 ,, ::1,192.168.0.0/16,10.0.0.1,01.2.3.4"},
                         {"QUELMDB_ALLOWED_ORIGINS", " https://a.example ,,https://b.example "}});
  ASSERT_EQ(c.trusted_proxies.size(), 3u);
  EXPECT_EQ(c.trusted_proxies[0].to_string(), "10.0.0.1");
  EXPECT_FALSE(c.trusted_proxies[0].is_v6);
  EXPECT_EQ(c.trusted_proxies[1].to_string(), "::1");
  EXPECT_TRUE(c.trusted_proxies[1].is_v6);
  EXPECT_EQ(c.trusted_proxies[2], c.trusted_proxies[0]);
  EXPECT_THAT(warnings(cap),
              ::testing::ElementsAre(
                  "Invalid QUELMDB_TRUSTED_PROXIES entry \"192.168.0.0/16\" — ignoring: invalid IP address syntax",
                  "Invalid QUELMDB_TRUSTED_PROXIES entry \"01.2.3.4\" — ignoring: invalid IP address syntax"));
  EXPECT_THAT(c.allowed_origins, ::testing::ElementsAre("https://a.example", "https://b.example"));
  // The count covers the accepted addresses, including the duplicate, but not the two refused
  // entries.
  EXPECT_EQ(*cap.find("QUELMDB_TRUSTED_PROXIES").at(0).field("count"), "3");

  // A blank list emits no count event.
  ScopedLogCapture cap2;
  load({{"QUELMDB_ALLOWED_ORIGINS", "  "}});
  EXPECT_TRUE(cap2.find("QUELMDB_ALLOWED_ORIGINS").empty());
  EXPECT_TRUE(cap2.find("QUELMDB_TRUSTED_PROXIES").empty());
}

TEST(ConfigConfidence, RangeAndParse) {
  struct Case {
    std::string text;
    std::optional<float> want;
    std::string warning;
  };
  // Both ends of the range are allowed, and spaces around the number are ignored. NaN and inf are
  // valid float text, so they pass parsing and are refused by the range check, with the range
  // wording. Text such as "0.5x" fails earlier and gets the parse error instead; the whole text
  // has to be a number.
  const std::vector<Case> cases = {
      {" 0.7 ", 0.7f, ""},
      {"0", 0.0f, ""},
      {"1", 1.0f, ""},
      {"+.5", 0.5f, ""},
      {"1e-1", 0.1f, ""},
      {"1.5", std::nullopt, "Invalid QUELMDB_CONFIDENCE_THRESHOLD=\"1.5\" — expected a value in [0,1]; ignoring"},
      {"NaN", std::nullopt, "Invalid QUELMDB_CONFIDENCE_THRESHOLD=\"NaN\" — expected a value in [0,1]; ignoring"},
      {"-0.1", std::nullopt, "Invalid QUELMDB_CONFIDENCE_THRESHOLD=\"-0.1\" — expected a value in [0,1]; ignoring"},
      {"inf", std::nullopt, "Invalid QUELMDB_CONFIDENCE_THRESHOLD=\"inf\" — expected a value in [0,1]; ignoring"},
      {"abc", std::nullopt, "Invalid QUELMDB_CONFIDENCE_THRESHOLD=\"abc\" (invalid float literal) — ignoring"},
      {"0.5x", std::nullopt, "Invalid QUELMDB_CONFIDENCE_THRESHOLD=\"0.5x\" (invalid float literal) — ignoring"},
      {" ", std::nullopt,
       "Invalid QUELMDB_CONFIDENCE_THRESHOLD=\" \" (cannot parse float from empty string) — ignoring"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    ScopedLogCapture cap;
    // The comparison is exact, so "1e-1" must give the same float as the literal 0.1f.
    EXPECT_EQ(load({{"QUELMDB_CONFIDENCE_THRESHOLD", tc.text}}).confidence_threshold, tc.want);
    const auto w = warnings(cap);
    if (tc.warning.empty()) {
      EXPECT_TRUE(w.empty());
    } else {
      EXPECT_THAT(w, ::testing::ElementsAre(tc.warning));
    }
  }
}

TEST(ConfigSecrets, NeverReachDiagnosticsOrPrintableForms) {
  // All six values share the marker "zq-hidden", so one search for it finds a leak of any of them.
  const Vars vars = {{"QUELMDB_OPENAI_API_KEY", "sk-openai-zq-hidden-1"}, {"QUELMDB_API_KEY", "zq-hidden-2"},
                     {"QUELMDB_ALT_API_KEY", "zq-hidden-3"},           {"QUELMDB_JWT_SECRET", "zq-hidden-4"},
                     {"QUELMDB_TLS_KEY", "zq-hidden-5"},               {"QUELMDB_ENCRYPTION_KEY", "zq-hidden-6"}};
  ScopedLogCapture cap;
  const Config c = load(vars);
  // The real value can be read only by asking for it with expose; the printed forms checked below
  // must not contain it.
  EXPECT_EQ(c.api_key->expose(), "zq-hidden-2");
  EXPECT_EQ(c.encryption_key->expose(), "zq-hidden-6");
  // Both the message and every field are searched, since a value could leak through either.
  for (const LogEvent& e : cap.events()) {
    EXPECT_EQ(e.message.find("zq-hidden"), std::string::npos) << e.message;
    for (const LogField& f : e.fields) EXPECT_EQ(f.value.find("zq-hidden"), std::string::npos) << e.message;
  }
  EXPECT_EQ(cap.find("QUELMDB_OPENAI_API_KEY is set (value not logged)").size(), 1u);
  EXPECT_EQ(cap.find("QUELMDB_ENCRYPTION_KEY is set (value not logged)").size(), 1u);
  // Plain settings log their value, but a secret logs only whether it is present.
  EXPECT_EQ(*cap.find("QUELMDB_API_KEY").at(0).field("present"), "true");
  EXPECT_EQ(*cap.find("QUELMDB_TLS_KEY").at(0).field("present"), "true");

  const std::string debug = c.debug();
  EXPECT_EQ(debug.find("zq-hidden"), std::string::npos) << debug;
  // The debug text still tells a set secret from an unset one, without its content.
  EXPECT_NE(debug.find("api_key: Some(<redacted>)"), std::string::npos);
  std::ostringstream os;
  // Streams the whole configuration and then one secret alone, because each has its own way of
  // being printed.
  os << c << *c.jwt_secret;
  EXPECT_EQ(os.str().find("zq-hidden"), std::string::npos);
  EXPECT_EQ(fmt::format("{}", *c.tls_key), "<redacted>");
  // The test framework prints a Config this way when an equality check on it fails, so that output
  // must be redacted as well.
  EXPECT_EQ(::testing::PrintToString(c).find("zq-hidden"), std::string::npos);

  // Unset secrets produce presence false and no "is set" events; empty values count as set.
  ScopedLogCapture cap2;
  // An empty value still counts as set, so the key is present and holds an empty string.
  const Config empty = load({{"QUELMDB_API_KEY", ""}});
  ASSERT_TRUE(empty.api_key);
  EXPECT_EQ(empty.api_key->expose(), "");
  EXPECT_EQ(*cap2.find("QUELMDB_JWT_SECRET").at(0).field("present"), "false");
  EXPECT_TRUE(cap2.find("QUELMDB_OPENAI_API_KEY is set (value not logged)").empty());
}

TEST(ConfigEvents, OneDebugEventPerPlainSettingWithItsValue) {
  ScopedLogCapture cap;
  load({{"QUELMDB_PORT", "9000"}, {"QUELMDB_BACKEND", "memory"}});
  // at(0) throws if the event is missing, so this also checks that the event was logged.
  EXPECT_EQ(*cap.find("QUELMDB_PORT").at(0).field("value"), "9000");
  // The event shows the setting after parsing, InMemory, not the raw text "memory".
  EXPECT_EQ(*cap.find("QUELMDB_BACKEND").at(0).field("value"), "InMemory");
  EXPECT_EQ(cap.find("QUELMDB_PORT").at(0).level, LogLevel::Debug);
  // None for these four.
  for (const char* name : {"QUELMDB_WAL_SHARDS", "QUELMDB_FLAT_THRESHOLD", "QUELMDB_EXPORT_BASE_DIR",
                           "QUELMDB_BACKUP_DIR"}) {
    EXPECT_TRUE(cap.find(name).empty()) << name;
  }
}

TEST(ConfigClone, IsADeepIndependentCopy) {
  Config a = load({{"QUELMDB_MEMORY_DEFAULT_TTL_MS", "a:1"}, {"QUELMDB_ALLOWED_ORIGINS", "x"}});
  // Copying is done through an explicit clone call.
  Config b = a.clone();
  EXPECT_EQ(a, b);
  // One change to the map and one to the list; if the copies shared storage, the sizes of a would
  // grow to 2.
  b.memory_default_ttl_ms["b"] = 2;
  b.allowed_origins.push_back("y");
  EXPECT_EQ(a.memory_default_ttl_ms.size(), 1u);
  EXPECT_EQ(a.allowed_origins.size(), 1u);
}

TEST(ReportedVersion, TrimsAndFallsBack) {
  // Unset, blank and unreadable values all give the built-in version. Trimming includes the
  // no-break space U+00A0 and the ideographic space U+3000. The literal before "3.1" is split in
  // two because a hexadecimal escape takes in every hex digit after it, so an unsplit \xa0 would
  // swallow the 3.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "0.8.0"}, {"   ", "0.8.0"},   {"", "0.8.0"},      {" 1.2.3 ", "1.2.3"},
      {kBadUtf8, "0.8.0"},     {"\t2.0-rc1\n", "2.0-rc1"}, {"\xc2\xa0" "3.1\xe3\x80\x80", "3.1"},
  };
  for (const auto& [value, want] : cases) {
    Vars vars;
    // A missing value leaves the variable out of the map, so unset and set-but-empty are tested as
    // two separate cases.
    if (value) vars["QUELMDB_REPORTED_VERSION"] = *value;
    EXPECT_EQ(reported_version(env_from_map(vars)), want) << (value ? *value : "<unset>");
  }
}

TEST(TrimWhitespace, UnicodeSpacesOnlyAtTheEnds) {
  EXPECT_EQ(trim_whitespace("\xe2\x80\x83 a b \xe2\x80\xa9"), "a b");
  // The last byte of this letter, 0xa9, is also the last byte of U+2029, which the case above
  // trims. Trimming therefore has to work on whole characters; going byte by byte could cut the
  // letter in half.
  EXPECT_EQ(trim_whitespace("\xc3\xa9"), "\xc3\xa9");
  EXPECT_EQ(trim_whitespace(" \t\n"), "");
}

TEST(SearchProfileConfigTest, DebugText) {
  SearchProfileConfig profile;
  EXPECT_EQ(debug_string(profile),
            "SearchProfileConfig { mode: Hybrid, rrf_k: None, candidate_k: None }");
  // The candidate count is the greatest 64-bit value, which shows that it is printed as unsigned
  // and in full.
  profile = {SearchProfileMode::Keyword, 60, 18446744073709551615ull};
  EXPECT_EQ(debug_string(profile),
            "SearchProfileConfig { mode: Keyword, rrf_k: Some(60), "
            "candidate_k: Some(18446744073709551615) }");
}

}  // namespace
}  // namespace quelm::config_test
