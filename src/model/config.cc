/*
 * Builds the configuration from environment variables and holds the parsers this needs. Variables
 * are looked up through an EnvLookup function, so from_env can read the process environment or a
 * plain map. read_env sorts each result into unset, non-Unicode or text, and the read helpers and
 * parse_env_or turn that into a typed value. A value that cannot be used gives a default or an
 * absent field, in many cases with a warning, so loading has no failure result. Loaded values are
 * echoed as debug events, where secrets appear only as set or not, and debug() prints the fields
 * with secrets redacted.
 */
#include "model/config.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdlib>
#include <cctype>
#include <limits>
#include <sstream>

#include "base/codec.h"
#include "base/log.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "model/hardware.h"

namespace quelm {
namespace {

constexpr std::string_view kTarget = "quelmdb::config";

// ---- Text helpers ----

std::string ascii_lower(std::string_view s) {
  // Only A to Z change, whatever the locale, and the bytes of multi-byte characters pass through
  // untouched, so the length stays the same.
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Splits at every ',' and trims each piece; empty pieces are dropped.
std::vector<std::string_view> split_list(std::string_view text) {
  // The pieces are views into `text`, so the caller must keep that text alive while it uses them.
  std::vector<std::string_view> out;
  size_t start = 0;
  // The test is <= so that the piece after a last comma is visited too; substr accepts a start
  // equal to the size. For "a, b,," the starts are 0, 2, 5 and 6, giving "a", "b" and two empty
  // pieces that are dropped; start then becomes 7 and the loop ends.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = trim_whitespace(text.substr(start, comma - start));
    if (!piece.empty()) out.push_back(piece);
    start = comma + 1;
  }
  return out;
}

// The debug format adds quotes and escapes control characters, so a line feed inside a value does
// not split the log line.
std::string debug_quoted(std::string_view s) { return fmt::format("{:?}", s); }

// ---- Debug event rendering ----

void debug_value(std::string_view name, std::string_view value) {
  // Testing log_enabled() first avoids building the field list when nothing will be logged.
  if (log_enabled()) log_debug(kTarget, name, {{"value", value}});
}
template <class T>
void debug_number(std::string_view name, T value) {
  if (log_enabled()) log_debug(kTarget, name, {{"value", value}});
}
template <class T>
std::string optional_text(const std::optional<T>& v) {
  return v ? fmt::to_string(*v) : std::string("none");
}
std::string optional_path(const std::optional<std::filesystem::path>& p) {
  return p ? p->string() : std::string("none");
}

// ---- The rules ----

// Rule "text": unset or non-Unicode fall back silently.
std::string read_text(const EnvLookup& env, std::string_view name, std::string_view fallback) {
  EnvValue v = read_env(env, name);
  // A variable set to empty text still counts as text and replaces the fallback with an empty
  // string. The fallback may be a view into the very field the caller assigns to; the result is a
  // separate string, so that works.
  return v.is_text() ? std::move(v.text) : std::string(fallback);
}

// Rules "secret", "presence only" and "path": absent when unset or non-Unicode.
std::optional<std::string> read_optional_text(const EnvLookup& env, std::string_view name) {
  EnvValue v = read_env(env, name);
  if (!v.is_text()) return std::nullopt;
  return std::move(v.text);
}
std::optional<Secret> read_secret(const EnvLookup& env, std::string_view name) {
  auto text = read_optional_text(env, name);
  if (!text) return std::nullopt;
  return Secret(std::move(*text));
}
std::optional<std::filesystem::path> read_path(const EnvLookup& env, std::string_view name) {
  auto text = read_optional_text(env, name);
  if (!text) return std::nullopt;
  return std::filesystem::path(std::move(*text));
}

// Rule "number, 0 = absent".
template <class T>
std::optional<T> zero_is_absent(T v) {
  // The default given to parse_env_or decides what an unset variable means: with 0 the setting is
  // absent, with 32 or 10000 that number applies and only an explicit 0 makes it absent.
  return v == 0 ? std::nullopt : std::optional<T>(v);
}

std::optional<uint64_t> read_memory_limit(const EnvLookup& env) {
  EnvValue v = read_env(env, "QUELMDB_MEMORY_LIMIT");
  switch (v.kind) {
    case EnvValue::Kind::Unset: return std::nullopt;
    case EnvValue::Kind::NonUnicode:
      log_warn(kTarget, "Non-Unicode value for QUELMDB_MEMORY_LIMIT - ignoring");
      return std::nullopt;
    case EnvValue::Kind::Text: break;
  }
  auto parsed = parse_memory_limit(v.text);
  // A limit that does not parse is treated like an unset one; the warning carries the parser's
  // reason.
  if (!parsed) {
    if (log_enabled()) {
      log_warn(kTarget, fmt::format("Invalid QUELMDB_MEMORY_LIMIT={} ({}) - ignoring", debug_quoted(v.text), parsed.error()));
    }
    return std::nullopt;
  }
  return *parsed;
}

uint64_t read_audit_max_bytes(const EnvLookup& env) {
  // 10 times 2^20 bytes, the same as "10MB" in the syntax parse_memory_limit reads.
  constexpr uint64_t kDefault = 10485760;
  EnvValue v = read_env(env, "QUELMDB_AUDIT_MAX_BYTES");
  if (!v.is_text()) return kDefault;
  // Falls back without a warning, unlike read_memory_limit. A value of "0" is passed on as 0, and
  // AuditLogger::open raises it to 1.
  return parse_memory_limit(v.text).value_or(kDefault);
}

PrefetchMode read_prefetch(const EnvLookup& env) {
  EnvValue v = read_env(env, "QUELMDB_PREFETCH");
  if (!v.is_text()) return PrefetchMode::Disabled;
  // The accepted spellings live in prefetch_mode_from_env_value, which trims and ignores ASCII
  // case. Unset and non-Unicode values have already returned above without a warning.
  if (auto mode = prefetch_mode_from_env_value(v.text)) return *mode;
  if (log_enabled()) {
    log_warn(kTarget, fmt::format("Unrecognized QUELMDB_PREFETCH=\"{}\" — expected \"enabled\", \"disabled\", or "
                                  "\"auto\". Using default: Disabled",
                                  v.text));
  }
  return PrefetchMode::Disabled;
}

BackendKind read_backend(const EnvLookup& env) {
  EnvValue v = read_env(env, "QUELMDB_BACKEND");
  if (!v.is_text()) return BackendKind::Ostrel;
  // Names are compared exactly, with no trimming or change of case, so "RocksDB" takes the warning
  // path and ends as the default.
  if (v.text == "rocksdb") return BackendKind::RocksDb;
  if (v.text == "ostrel") return BackendKind::Ostrel;
  if (v.text == "memory" || v.text == "in-memory") return BackendKind::InMemory;
  if (log_enabled()) {
    log_warn(kTarget, fmt::format("Unrecognized QUELMDB_BACKEND=\"{}\" — expected \"rocksdb\" or \"memory\". Using "
                                  "default: Ostrel",
                                  v.text));
  }
  return BackendKind::Ostrel;
}

std::optional<LogFormat> recognize_log_format(std::string_view text) {
  // Shared by read_log_format, which warns on an unknown word, and log_format_from_env_value,
  // which does not. Returning nothing lets each decide.
  const std::string w = ascii_lower(trim_whitespace(text));
  if (w == "1" || w == "json" || w == "true") return LogFormat::Json;
  if (w == "full" || w == "verbose") return LogFormat::Full;
  if (w == "compact") return LogFormat::Compact;
  return std::nullopt;
}

LogFormat read_log_format(const EnvLookup& env) {
  EnvValue json = read_env(env, "QUELMDB_LOG_JSON");
  // This variable wins over QUELMDB_LOG_FORMAT, but only with exactly "1" or "true". Another
  // value, such as "TRUE" or "0", is passed over without a warning and the format variable
  // decides.
  if (json.is_text() && (json.text == "1" || json.text == "true")) return LogFormat::Json;
  EnvValue v = read_env(env, "QUELMDB_LOG_FORMAT");
  if (!v.is_text()) return LogFormat::Compact;
  if (auto f = recognize_log_format(v.text)) return *f;
  if (log_enabled()) {
    log_warn(kTarget, fmt::format("Unrecognized QUELMDB_LOG_FORMAT=\"{}\" — expected \"compact\", \"json\", or "
                                  "\"full\". Using default: Compact",
                                  v.text));
  }
  return LogFormat::Compact;
}

std::vector<IpAddress> read_trusted_proxies(const EnvLookup& env, bool* blank) {
  EnvValue v = read_env(env, "QUELMDB_TRUSTED_PROXIES");
  // The copy has to outlive the loop below, because split_list returns views into it.
  const std::string text = v.is_text() ? v.text : std::string();
  *blank = trim_whitespace(text).empty();
  // `blank` and an empty result differ: "," is not blank yet yields no entries, so the caller logs
  // a count of 0, while for an unset or whitespace-only variable it logs nothing.
  std::vector<IpAddress> out;
  for (std::string_view piece : split_list(text)) {
    // A bad entry is dropped on its own and the others are kept, in the order they were written.
    if (auto addr = IpAddress::parse(piece)) {
      out.push_back(*addr);
    } else if (log_enabled()) {
      log_warn(kTarget, fmt::format("Invalid QUELMDB_TRUSTED_PROXIES entry {} — ignoring: invalid IP address syntax",
                                    debug_quoted(piece)));
    }
  }
  return out;
}

std::vector<std::string> read_text_list(const EnvLookup& env, std::string_view name, bool* blank) {
  EnvValue v = read_env(env, name);
  const std::string text = v.is_text() ? v.text : std::string();
  *blank = trim_whitespace(text).empty();
  std::vector<std::string> out;
  // Each view is copied into its own string, since `text` is gone once the function returns.
  for (std::string_view piece : split_list(text)) out.emplace_back(piece);
  return out;
}

std::map<std::string, uint64_t> read_ttl_map(const EnvLookup& env) {
  std::map<std::string, uint64_t> out;
  EnvValue v = read_env(env, "QUELMDB_MEMORY_DEFAULT_TTL_MS");
  if (!v.is_text()) return out;
  for (std::string_view piece : split_list(v.text)) {
    // The first colon separates name and number. "a:b:5" gives the namespace "a" and the number
    // text "b:5", which is then refused as an invalid digit, so a namespace containing a colon
    // cannot be set here.
    const size_t colon = piece.find(':');
    std::string_view ns = colon == std::string_view::npos ? std::string_view() : trim_whitespace(piece.substr(0, colon));
    // The missing colon is tested again because `ns` is also empty for an entry such as ":500";
    // both cases are skipped with the same message.
    if (colon == std::string_view::npos || ns.empty()) {
      if (log_enabled()) {
        log_warn(kTarget, fmt::format("Invalid QUELMDB_MEMORY_DEFAULT_TTL_MS entry {} — expected `namespace:ms`; skipping",
                                      piece));
      }
      continue;
    }
    // Blanks around the number are allowed, so "agent : 500" reads as namespace "agent" with 500.
    // An entry ending at its colon fails here as an empty number.
    auto ms = parse_unsigned_decimal<uint64_t>(trim_whitespace(piece.substr(colon + 1)));
    if (!ms) {
      if (log_enabled()) {
        log_warn(kTarget, fmt::format("Invalid QUELMDB_MEMORY_DEFAULT_TTL_MS entry {} ({}) — skipping", debug_quoted(piece),
                                      int_error_message(ms.error())));
      }
      continue;
    }
    // Assignment lets a later entry replace an earlier one: "x:5,x:7" leaves 7. A 0 is stored as
    // it is.
    out[std::string(ns)] = *ms;
  }
  return out;
}

// A 32-bit float in the usual decimal forms ("0.7", "+1e-3", ".5", "5.") or inf/infinity/nan
// in any case, with an optional sign.
tl::expected<float, std::string> parse_float32(std::string_view text) {
  if (text.empty()) return tl::unexpected(std::string("cannot parse float from empty string"));
  const std::string invalid = "invalid float literal";
  // The sign is taken off here and put back at the end, because std::from_chars does not accept a
  // leading '+'.
  std::string_view body = text;
  bool negative = false;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  const std::string word = ascii_lower(body);
  if (word == "inf" || word == "infinity") {
    const float inf = std::numeric_limits<float>::infinity();
    return negative ? -inf : inf;
  }
  // The sign of a NaN is dropped. Infinity and NaN are valid results of this parser;
  // read_confidence refuses them by its range test.
  if (word == "nan") return std::numeric_limits<float>::quiet_NaN();
  // Validate the decimal grammar ourselves: from_chars is more permissive in places.
  size_t i = 0, mantissa_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
  // Digits on both sides of the point go into one count, so "5." and ".5" pass while "." alone, a
  // lone sign or "e5" has no mantissa digit and fails below.
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return tl::unexpected(invalid);
  bool exponent_positive = true;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    // The exponent's sign is remembered for the out-of-range case further down. An exponent
    // without digits, as in "1e" or "1e+", is an error.
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) exponent_positive = body[i++] == '+';
    size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return tl::unexpected(invalid);
  }
  // Anything left over, such as the "x" in "0.5x" or an inner blank, makes the whole text invalid.
  if (i != body.size()) return tl::unexpected(invalid);
  double value = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // from_chars leaves `value` unchanged when the number does not fit a double, so the result is
  // chosen by the exponent's sign: "1e999" becomes infinity and "1e-999" becomes 0.
  if (ec == std::errc::result_out_of_range) {
    value = exponent_positive ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    return tl::unexpected(invalid);
  }
  const float f = static_cast<float>(value);
  // "-0" gives negative zero, which compares equal to 0 and so passes the range test in
  // read_confidence.
  return negative ? -f : f;
}

std::optional<float> read_confidence(const EnvLookup& env) {
  EnvValue v = read_env(env, "QUELMDB_CONFIDENCE_THRESHOLD");
  if (!v.is_text()) return std::nullopt;
  // Trimmed here because parse_float32 itself refuses blanks. The warnings below quote the
  // untrimmed text, as it was set.
  auto parsed = parse_float32(trim_whitespace(v.text));
  if (!parsed) {
    if (log_enabled()) {
      log_warn(kTarget,
               fmt::format("Invalid QUELMDB_CONFIDENCE_THRESHOLD={} ({}) — ignoring", debug_quoted(v.text), parsed.error()));
    }
    return std::nullopt;
  }
  const float f = *parsed;
  if (!(f >= 0.0f && f <= 1.0f)) {  // also refuses NaN
    if (log_enabled()) {
      log_warn(kTarget, fmt::format("Invalid QUELMDB_CONFIDENCE_THRESHOLD={} — expected a value in [0,1]; ignoring",
                                    debug_quoted(v.text)));
    }
    return std::nullopt;
  }
  return f;
}

InsertBatchConfig read_insert_batch(const EnvLookup& env) {
  const bool enabled = parse_env_or<bool>(env, "QUELMDB_INSERT_BATCH_ENABLED", false);
  uint64_t records = parse_env_or<uint64_t>(env, "QUELMDB_INSERT_BATCH_MAX_RECORDS", 32);
  // An explicit 0 would mean batches or a queue that hold nothing, so for both sizes it gives the
  // default instead.
  if (records == 0) records = 32;
  const uint64_t wait = parse_env_or<uint64_t>(env, "QUELMDB_INSERT_BATCH_WAIT_MS", 1);
  uint64_t queue = parse_env_or<uint64_t>(env, "QUELMDB_INSERT_BATCH_QUEUE", 1024);
  if (queue == 0) queue = 1024;
  InsertBatchConfig out;
  out.enabled = enabled;
  out.max_queued_records = queue;
  // A batch cannot be larger than the queue that feeds it: 500 records with a queue of 100 gives
  // 100. The zero checks have run by now, so the result is at least 1.
  out.max_batch_records = std::min(records, queue);
  // Capped at 60000 ms, one minute. Unlike the two sizes, 0 is kept here.
  out.max_wait_ms = std::min<uint64_t>(wait, 60000);
  return out;
}

void debug_presence(std::string_view name, bool present) {
  // Logs only whether the value exists, which keeps keys and certificate text out of the log.
  if (log_enabled()) log_debug(kTarget, name, {{"present", present}});
}

void debug_count(std::string_view name, size_t count) {
  if (log_enabled()) log_debug(kTarget, name, {{"count", count}});
}

}  // namespace

// ---- Environment access ----

EnvLookup process_env() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* raw = std::getenv(name.c_str());
    if (raw == nullptr) return std::nullopt;
    // Copied at once, because the buffer getenv returns may change or go away when the environment
    // is modified.
    return std::string(raw);
  };
}

EnvLookup env_from_map(std::map<std::string, std::string> vars) {
  // The map moves into the closure, so the lookup owns its variables and does not depend on the
  // caller's map staying alive.
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

EnvValue read_env(const EnvLookup& env, std::string_view name) {
  std::optional<std::string> raw = env(std::string(name));
  if (!raw) return EnvValue{EnvValue::Kind::Unset, {}};
  // The bytes of a non-Unicode value are not passed on; the caller sees only the kind and an empty
  // text. Text that does get through is valid UTF-8, which the parsers here can build on.
  if (!is_valid_utf8(*raw)) return EnvValue{EnvValue::Kind::NonUnicode, {}};
  return EnvValue{EnvValue::Kind::Text, std::move(*raw)};
}

// ---- Parsing helpers ----

std::string_view trim_whitespace(std::string_view text) {
  char32_t c;
  size_t start = 0;
  // Steps by whole characters, since Unicode white space can take more than one byte. If the text
  // is nothing but white space, start reaches the end, the second loop does not run and the result
  // is empty.
  while (start < text.size()) {
    const size_t len = decode_utf8_at(text, start, &c);
    if (!unicode::is_white_space(c)) break;
    start += len;
  }
  size_t end = text.size();
  while (end > start) {
    // Finds the first byte of the last character by stepping back over continuation bytes, those
    // of the form 10xxxxxx. The ideographic space E3 80 80 takes two steps back to E3 and is then
    // removed as one character. The bound on `start` keeps the search inside the part that is
    // left.
    size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
    decode_utf8_at(text, begin, &c);
    if (!unicode::is_white_space(c)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

std::string_view int_error_message(IntErrorKind kind) {
  switch (kind) {
    case IntErrorKind::Empty: return "cannot parse integer from empty string";
    case IntErrorKind::InvalidDigit: return "invalid digit found in string";
    case IntErrorKind::PosOverflow: return "number too large to fit in target type";
  }
  // Reached only for a value outside the enumerators; the function must return something on that
  // path too.
  return "invalid digit found in string";
}

template <class T>
tl::expected<T, IntErrorKind> parse_unsigned_decimal(std::string_view text) {
  // Empty text and a lone "+" give different errors. A "-" is no digit, so negative numbers, like
  // inner blanks and separators, end as InvalidDigit. Nothing is trimmed here, so callers that
  // allow blanks trim first.
  if (text.empty()) return tl::unexpected(IntErrorKind::Empty);
  if (text[0] == '+') {
    text.remove_prefix(1);
    if (text.empty()) return tl::unexpected(IntErrorKind::InvalidDigit);
  }
  // For uint16_t, "65535" just fits. With "65536" the value reaches 6553, then 65530, and adding 6
  // overflows, so the result is PosOverflow; "65536x" gives InvalidDigit instead.
  T value = 0;
  bool overflow = false;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return tl::unexpected(IntErrorKind::InvalidDigit);
    // Keep scanning after an overflow: a later bad character is reported as invalid digit.
    if (!overflow && (__builtin_mul_overflow(value, T{10}, &value) ||
                      __builtin_add_overflow(value, static_cast<T>(ch - '0'), &value))) {
      overflow = true;
    }
  }
  if (overflow) return tl::unexpected(IntErrorKind::PosOverflow);
  return value;
}
// The template body is in this source file, so code elsewhere can link only with the types
// instantiated here. Another integer type needs its own line.
template tl::expected<uint16_t, IntErrorKind> parse_unsigned_decimal<uint16_t>(std::string_view);
template tl::expected<uint32_t, IntErrorKind> parse_unsigned_decimal<uint32_t>(std::string_view);
template tl::expected<uint64_t, IntErrorKind> parse_unsigned_decimal<uint64_t>(std::string_view);

namespace {

template <class T>
tl::expected<T, std::string> parse_setting(std::string_view text) {
  // A compile-time branch, so the number parser is not instantiated for bool. Neither branch trims
  // or ignores case: "1" and "TRUE" are errors for a bool, and " 8080" is one for a number.
  if constexpr (std::is_same_v<T, bool>) {
    if (text == "true") return true;
    if (text == "false") return false;
    return tl::unexpected(std::string("provided string was not `true` or `false`"));
  } else {
    auto v = parse_unsigned_decimal<T>(text);
    if (!v) return tl::unexpected(std::string(int_error_message(v.error())));
    return *v;
  }
}

}  // namespace

template <class T>
T parse_env_or(const EnvLookup& env, std::string_view name, T fallback) {
  // An unset variable gives the fallback silently, the other failures with a warning. A variable
  // set to empty text is not unset: it fails to parse and is reported.
  EnvValue v = read_env(env, name);
  switch (v.kind) {
    case EnvValue::Kind::Unset: return fallback;
    case EnvValue::Kind::NonUnicode:
      if (log_enabled()) log_warn(kTarget, fmt::format("Non-Unicode value for {} — using default", name));
      return fallback;
    case EnvValue::Kind::Text: break;
  }
  auto parsed = parse_setting<T>(v.text);
  if (!parsed) {
    if (log_enabled()) {
      log_warn(kTarget, fmt::format("Invalid value for {}: \"{}\" ({}) — using default", name, v.text, parsed.error()));
    }
    return fallback;
  }
  return *parsed;
}
// As with the number parser, these lines fix the types other source files can use. They match the
// types parse_setting can handle: bool, and the integers instantiated above.
template bool parse_env_or<bool>(const EnvLookup&, std::string_view, bool);
template uint16_t parse_env_or<uint16_t>(const EnvLookup&, std::string_view, uint16_t);
template uint32_t parse_env_or<uint32_t>(const EnvLookup&, std::string_view, uint32_t);
template uint64_t parse_env_or<uint64_t>(const EnvLookup&, std::string_view, uint64_t);

tl::expected<uint64_t, std::string> parse_memory_limit(std::string_view text) {
  const std::string_view input = trim_whitespace(text);
  if (input.empty()) return tl::unexpected(std::string("empty memory limit"));

  // The unit test works on bytes, so a text ending inside a multi-byte character simply has
  // no unit and then fails as a number.
  const size_t n = input.size();
  std::string_view number = input, unit;
  // Looks first at the second byte from the end, where a two-letter unit begins. "64KB" has length
  // 4, so pos is 2, the byte is 'K', the unit is "KB" and the number is "64". A one-byte text
  // looks at its only byte.
  const size_t pos = n >= 2 ? n - 2 : 0;
  const char at = static_cast<char>(std::tolower(static_cast<unsigned char>(input[pos])));
  if (at == 'k' || at == 'm' || at == 'g' || at == 't') {
    unit = input.substr(pos);
    number = input.substr(0, pos);
  } else if (n >= 3) {
    // A three-letter unit has 'i' in the place tested above, so it gets here: "64KiB" splits into
    // "64" and "KiB". A single letter is not a unit; "10m" keeps its 'm' in the number and fails
    // as one.
    const std::string last3 = ascii_lower(input.substr(n - 3));
    if (last3 == "kib" || last3 == "mib" || last3 == "gib" || last3 == "tib") {
      unit = input.substr(n - 3);
      number = input.substr(0, n - 3);
    }
  }

  // The number is trimmed again, which permits "64 KB". It is checked before the unit is, so "KB"
  // alone is reported as lacking a number, not as an unknown suffix.
  auto parsed = parse_unsigned_decimal<uint64_t>(trim_whitespace(number));
  if (!parsed) {
    return tl::unexpected(
        fmt::format("invalid memory limit {}: expected a number with optional KB/MB/GB suffix", debug_quoted(input)));
  }
  // KB and KiB both mean 1024 bytes, and the larger units follow the same powers of two: "2GB" is
  // 2 times 2^30, or 2147483648. Text without a unit is a count of bytes.
  uint64_t multiplier = 1;
  if (!unit.empty()) {
    const std::string u = ascii_lower(unit);
    if (u == "kb" || u == "kib") {
      multiplier = 1ULL << 10;
    } else if (u == "mb" || u == "mib") {
      multiplier = 1ULL << 20;
    } else if (u == "gb" || u == "gib") {
      multiplier = 1ULL << 30;
    } else if (u == "tb" || u == "tib") {
      multiplier = 1ULL << 40;
    } else {
      // Only the unit's first letter was tested when it was split off, so something like "5gx"
      // arrives here with the unit "gx".
      return tl::unexpected(fmt::format("invalid memory limit {}: unknown suffix {} — expected KB, MB, GB (or KiB, "
                                        "MiB, GiB)",
                                        debug_quoted(input), debug_quoted(unit)));
    }
  }
  uint64_t bytes = 0;
  // "16777215TB" still fits, while "16777216TB" is 2^24 times 2^40, exactly 2^64, and is refused
  // instead of wrapping to 0.
  if (__builtin_mul_overflow(*parsed, multiplier, &bytes)) {
    return tl::unexpected(fmt::format("memory limit {} overflows u64", debug_quoted(input)));
  }
  return bytes;
}

// ---- Enumerations ----

std::string_view to_string(PrefetchMode m) {
  switch (m) {
    case PrefetchMode::Auto: return "Auto";
    case PrefetchMode::Enabled: return "Enabled";
    case PrefetchMode::Disabled: return "Disabled";
  }
  // Covers a value that none of the cases names. Here and in the two functions below, the text
  // returned is the default that the matching read function falls back to.
  return "Disabled";
}
std::string_view to_string(BackendKind k) {
  switch (k) {
    case BackendKind::RocksDb: return "RocksDb";
    case BackendKind::Ostrel: return "Ostrel";
    case BackendKind::InMemory: return "InMemory";
  }
  return "Ostrel";
}
std::string_view to_string(LogFormat f) {
  switch (f) {
    case LogFormat::Compact: return "Compact";
    case LogFormat::Json: return "Json";
    case LogFormat::Full: return "Full";
  }
  return "Compact";
}
std::string_view to_string(SearchProfileMode m) {
  switch (m) {
    case SearchProfileMode::Keyword: return "Keyword";
    case SearchProfileMode::Vector: return "Vector";
    case SearchProfileMode::Hybrid: return "Hybrid";
  }
  return "Hybrid";
}

std::string debug_string(const SearchProfileConfig& profile) {
  // Gives "Some(60)" or "None", so an unset number can be told from a 0. The doubled braces in the
  // format below print as single ones.
  auto opt = [](const std::optional<uint64_t>& v) {
    return v ? fmt::format("Some({})", *v) : std::string("None");
  };
  return fmt::format("SearchProfileConfig {{ mode: {}, rrf_k: {}, candidate_k: {} }}",
                     to_string(profile.mode), opt(profile.rrf_k), opt(profile.candidate_k));
}

std::optional<PrefetchMode> prefetch_mode_from_env_value(std::string_view text) {
  // Takes more spellings than the warning in read_prefetch lists: "1", "on" and "true" also mean
  // enabled, with "0", "off" and "false" as their opposites.
  const std::string w = ascii_lower(trim_whitespace(text));
  if (w == "1" || w == "on" || w == "true" || w == "enabled") return PrefetchMode::Enabled;
  if (w == "0" || w == "off" || w == "false" || w == "disabled") return PrefetchMode::Disabled;
  if (w == "auto") return PrefetchMode::Auto;
  return std::nullopt;
}

LogFormat log_format_from_env_value(std::string_view text) {
  return recognize_log_format(text).value_or(LogFormat::Compact);
}

PrefetchMode prefetch_mode_from_env(const EnvLookup& env) { return read_prefetch(env); }

PrefetchMode process_env_prefetch_mode() {
  // Read once, on the first call; the language makes this initialisation thread-safe. Later
  // changes to the environment are not seen, and a bad value is warned about at most once through
  // this function.
  static const PrefetchMode mode = read_prefetch(process_env());
  return mode;
}

// ---- IpAddress ----

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  const std::string s(text);  // inet_pton needs a terminator
  // inet_pton would stop at an embedded zero byte and accept the part before it, so such text is
  // refused first.
  if (s.find('\0') != std::string::npos) return std::nullopt;
  IpAddress out;
  // An IPv4 address fills only the first four octets. A host name or a network with a prefix
  // length fails both calls, so each entry has to be a single address.
  if (inet_pton(AF_INET, s.c_str(), out.octets.data()) == 1) return out;
  if (inet_pton(AF_INET6, s.c_str(), out.octets.data()) == 1) {
    out.is_v6 = true;
    return out;
  }
  return std::nullopt;
}

std::string IpAddress::to_string() const {
  // Sized for the longest IPv6 text, which also covers IPv4. It starts zeroed, so a failed
  // inet_ntop yields an empty string. The text is rebuilt from the octets and may be spelled
  // differently from what was parsed.
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(is_v6 ? AF_INET6 : AF_INET, octets.data(), buf, sizeof(buf));
  return buf;
}

// ---- Config ----

uint64_t default_max_blocking_threads() {
  const std::optional<uint64_t> cpus = HardwareScout::available_cpus();
  // With 8 processors this gives 16, the same number used when the count is unknown.
  return cpus ? 2 * *cpus : 16;
}

Config Config::from_env() { return from_env(process_env()); }

Config Config::from_env(const EnvLookup& env) {
  // Starts from the struct's own defaults, and many reads below pass the field's current value as
  // the fallback. Fields that are not read here, such as read_only, index_mmap and the eviction
  // weights, keep those defaults.
  Config c;
  c.storage_path = read_text(env, "QUELMDB_STORAGE_PATH", c.storage_path);
  debug_value("QUELMDB_STORAGE_PATH", c.storage_path);
  {
    EnvValue h = read_env(env, "QUELMDB_HOST");
    // The general HOST is asked only when QUELMDB_HOST is unset or non-Unicode; an empty
    // QUELMDB_HOST still wins. If neither is text, the default host stays.
    if (!h.is_text()) h = read_env(env, "HOST");
    if (h.is_text()) c.host = std::move(h.text);
    debug_value("QUELMDB_HOST", c.host);
  }
  c.port = parse_env_or<uint16_t>(env, "QUELMDB_PORT", c.port);
  debug_number("QUELMDB_PORT", c.port);
  c.llm_url = read_text(env, "QUELMDB_LLM_URL", c.llm_url);
  debug_value("QUELMDB_LLM_URL", c.llm_url);
  c.llm_model = read_text(env, "QUELMDB_LLM_MODEL", c.llm_model);
  debug_value("QUELMDB_LLM_MODEL", c.llm_model);
  c.llm_summarize_model = read_text(env, "QUELMDB_LLM_SUMMARIZE_MODEL", c.llm_summarize_model);
  debug_value("QUELMDB_LLM_SUMMARIZE_MODEL", c.llm_summarize_model);
  c.local_model = read_text(env, "QUELMDB_LOCAL_MODEL", c.local_model);
  debug_value("QUELMDB_LOCAL_MODEL", c.local_model);
  c.openai_api_key = read_secret(env, "QUELMDB_OPENAI_API_KEY");
  if (c.openai_api_key) log_debug(kTarget, "QUELMDB_OPENAI_API_KEY is set (value not logged)");
  c.openai_model = read_text(env, "QUELMDB_OPENAI_MODEL", c.openai_model);
  debug_value("QUELMDB_OPENAI_MODEL", c.openai_model);
  c.embedding_provider = read_text(env, "QUELMDB_EMBEDDING_PROVIDER", c.embedding_provider);
  debug_value("QUELMDB_EMBEDDING_PROVIDER", c.embedding_provider);
  c.memory_limit = read_memory_limit(env);
  debug_value("QUELMDB_MEMORY_LIMIT", optional_text(c.memory_limit));
  c.prefetch = read_prefetch(env);
  debug_value("QUELMDB_PREFETCH", to_string(c.prefetch));
  c.backend = read_backend(env);
  debug_value("QUELMDB_BACKEND", to_string(c.backend));

  // Both defaults come from this one number: on 8 processors, 16 threads and 32 connections.
  // Setting only the thread count does not move the connection default, which is not derived from
  // the configured value.
  const uint64_t blocking_default = default_max_blocking_threads();
  c.max_blocking_threads = parse_env_or<uint64_t>(env, "QUELMDB_MAX_BLOCKING_THREADS", blocking_default);
  debug_number("QUELMDB_MAX_BLOCKING_THREADS", c.max_blocking_threads);
  c.max_connections = parse_env_or<uint64_t>(env, "QUELMDB_MAX_CONNECTIONS", 2 * blocking_default);
  debug_number("QUELMDB_MAX_CONNECTIONS", c.max_connections);
  c.pool_acquire_timeout_ms = parse_env_or<uint64_t>(env, "QUELMDB_POOL_ACQUIRE_TIMEOUT_MS", c.pool_acquire_timeout_ms);
  debug_number("QUELMDB_POOL_ACQUIRE_TIMEOUT_MS", c.pool_acquire_timeout_ms);
  c.circuit_breaker_failure_threshold =
      parse_env_or<uint32_t>(env, "QUELMDB_CIRCUIT_BREAKER_FAILURE_THRESHOLD", c.circuit_breaker_failure_threshold);
  debug_number("QUELMDB_CIRCUIT_BREAKER_FAILURE_THRESHOLD", c.circuit_breaker_failure_threshold);
  c.circuit_breaker_open_timeout_secs =
      parse_env_or<uint64_t>(env, "QUELMDB_CIRCUIT_BREAKER_OPEN_TIMEOUT_SECS", c.circuit_breaker_open_timeout_secs);
  debug_number("QUELMDB_CIRCUIT_BREAKER_OPEN_TIMEOUT_SECS", c.circuit_breaker_open_timeout_secs);
  c.insert_lock_timeout_ms = parse_env_or<uint64_t>(env, "QUELMDB_INSERT_LOCK_TIMEOUT_MS", c.insert_lock_timeout_ms);
  debug_number("QUELMDB_INSERT_LOCK_TIMEOUT_MS", c.insert_lock_timeout_ms);
  c.file_lock_timeout_ms = parse_env_or<uint64_t>(env, "QUELMDB_FILE_LOCK_TIMEOUT_MS", c.file_lock_timeout_ms);
  debug_number("QUELMDB_FILE_LOCK_TIMEOUT_MS", c.file_lock_timeout_ms);

  c.api_key = read_secret(env, "QUELMDB_API_KEY");
  debug_presence("QUELMDB_API_KEY", c.api_key.has_value());
  c.alt_api_key = read_secret(env, "QUELMDB_ALT_API_KEY");
  debug_presence("QUELMDB_ALT_API_KEY", c.alt_api_key.has_value());
  c.jwt_secret = read_secret(env, "QUELMDB_JWT_SECRET");
  debug_presence("QUELMDB_JWT_SECRET", c.jwt_secret.has_value());
  c.require_auth = parse_env_or<bool>(env, "QUELMDB_REQUIRE_AUTH", false);
  debug_value("QUELMDB_REQUIRE_AUTH", c.require_auth ? "true" : "false");
  c.rate_limit_rpm = parse_env_or<uint32_t>(env, "QUELMDB_RATE_LIMIT_RPM", c.rate_limit_rpm);
  debug_number("QUELMDB_RATE_LIMIT_RPM", c.rate_limit_rpm);
  {
    // One flag serves both lists, since each reader overwrites it before it is tested.
    bool blank = true;
    c.trusted_proxies = read_trusted_proxies(env, &blank);
    if (!blank) debug_count("QUELMDB_TRUSTED_PROXIES", c.trusted_proxies.size());
    c.allowed_origins = read_text_list(env, "QUELMDB_ALLOWED_ORIGINS", &blank);
    if (!blank) debug_count("QUELMDB_ALLOWED_ORIGINS", c.allowed_origins.size());
  }
  // The default is 0, so an unset variable and an explicit 0 both leave the field absent.
  c.batch_size = zero_is_absent(parse_env_or<uint32_t>(env, "QUELMDB_BATCH_SIZE", 0));
  debug_value("QUELMDB_BATCH_SIZE", optional_text(c.batch_size));
  c.insert_batch = read_insert_batch(env);
  if (log_enabled()) {
    log_debug(kTarget, "QUELMDB_INSERT_BATCH_*",
              {{"enabled", c.insert_batch.enabled},
               {"max_batch_records", c.insert_batch.max_batch_records},
               {"max_wait_ms", c.insert_batch.max_wait_ms},
               {"max_queued_records", c.insert_batch.max_queued_records}});
  }
  // Here the default is 32, so only an explicit 0 makes the limit absent; a value that fails to
  // parse gives 32 with a warning.
  c.version_history_limit = zero_is_absent(parse_env_or<uint32_t>(env, "QUELMDB_VERSION_HISTORY_LIMIT", 32));
  debug_value("QUELMDB_VERSION_HISTORY_LIMIT", optional_text(c.version_history_limit));
  c.memory_default_ttl_ms = read_ttl_map(env);
  debug_count("QUELMDB_MEMORY_DEFAULT_TTL_MS", c.memory_default_ttl_ms.size());
  c.quarantine_review_default_days =
      parse_env_or<uint32_t>(env, "QUELMDB_QUARANTINE_REVIEW_DEFAULT_DAYS", c.quarantine_review_default_days);
  debug_number("QUELMDB_QUARANTINE_REVIEW_DEFAULT_DAYS", c.quarantine_review_default_days);
  c.confidence_threshold = read_confidence(env);
  debug_value("QUELMDB_CONFIDENCE_THRESHOLD", optional_text(c.confidence_threshold));
  c.ttl_sweep_interval_ms = parse_env_or<uint64_t>(env, "QUELMDB_TTL_SWEEP_INTERVAL_MS", c.ttl_sweep_interval_ms);
  debug_number("QUELMDB_TTL_SWEEP_INTERVAL_MS", c.ttl_sweep_interval_ms);
  c.bulk_commit_interval = zero_is_absent(parse_env_or<uint32_t>(env, "QUELMDB_BULK_COMMIT_INTERVAL", 0));
  debug_value("QUELMDB_BULK_COMMIT_INTERVAL", optional_text(c.bulk_commit_interval));
  c.wal_buffer_size = zero_is_absent(parse_env_or<uint32_t>(env, "QUELMDB_WAL_BUFFER_SIZE", 0));
  debug_value("QUELMDB_WAL_BUFFER_SIZE", optional_text(c.wal_buffer_size));
  c.flush_threshold = zero_is_absent(parse_env_or<uint32_t>(env, "QUELMDB_FLUSH_THRESHOLD", 0));
  debug_value("QUELMDB_FLUSH_THRESHOLD", optional_text(c.flush_threshold));
  c.tls_cert = read_optional_text(env, "QUELMDB_TLS_CERT");
  debug_presence("QUELMDB_TLS_CERT", c.tls_cert.has_value());
  c.tls_key = read_secret(env, "QUELMDB_TLS_KEY");
  debug_presence("QUELMDB_TLS_KEY", c.tls_key.has_value());
  c.log_format = read_log_format(env);
  debug_value("QUELMDB_LOG_FORMAT", to_string(c.log_format));
  c.encryption_key = read_secret(env, "QUELMDB_ENCRYPTION_KEY");
  if (c.encryption_key) log_debug(kTarget, "QUELMDB_ENCRYPTION_KEY is set (value not logged)");
  c.wal_shards = parse_env_or<uint64_t>(env, "QUELMDB_WAL_SHARDS", c.wal_shards);
  c.flat_threshold = zero_is_absent(parse_env_or<uint32_t>(env, "QUELMDB_FLAT_THRESHOLD", 10000));
  c.export_base_dir = read_path(env, "QUELMDB_EXPORT_BASE_DIR");
  c.backup_dir = read_path(env, "QUELMDB_BACKUP_DIR");
  c.audit_log_path = read_path(env, "QUELMDB_AUDIT_LOG_PATH");
  debug_value("QUELMDB_AUDIT_LOG_PATH", optional_path(c.audit_log_path));
  // Accepts unit suffixes such as "10MB", while the file count below must be a plain number.
  c.audit_max_bytes = read_audit_max_bytes(env);
  debug_number("QUELMDB_AUDIT_MAX_BYTES", c.audit_max_bytes);
  c.audit_max_files = parse_env_or<uint32_t>(env, "QUELMDB_AUDIT_MAX_FILES", c.audit_max_files);
  debug_number("QUELMDB_AUDIT_MAX_FILES", c.audit_max_files);
  c.dashboard_dir = read_path(env, "QUELMDB_DASHBOARD_DIR");
  debug_value("QUELMDB_DASHBOARD_DIR", optional_path(c.dashboard_dir));
  return c;
}

std::string Config::debug() const {
  // Shows whether a secret is set and puts the fixed redaction text in place of its value. A new
  // Secret field must go through this helper, not through `opt`.
  auto secret = [](const std::optional<Secret>& s) {
    return s ? fmt::format("Some({})", kRedacted) : std::string("None");
  };
  auto opt = [](const auto& v) { return v ? fmt::format("Some({})", *v) : std::string("None"); };
  auto opt_path = [](const std::optional<std::filesystem::path>& p) {
    return p ? fmt::format("Some({:?})", p->string()) : std::string("None");
  };
  std::string proxies;
  // The separator goes before each entry but the first, judged by whether the text so far is
  // empty; the TTL list below does the same.
  for (const IpAddress& a : trusted_proxies) proxies += (proxies.empty() ? "" : ", ") + a.to_string();
  std::string ttl;
  for (const auto& [ns, ms] : memory_default_ttl_ms) ttl += fmt::format("{}{:?}: {}", ttl.empty() ? "" : ", ", ns, ms);

  std::string out = "Config { ";
  // Writes ", " after each field, so the last one is appended by hand at the end with the closing
  // brace.
  auto add = [&out](std::string_view name, const std::string& value) { out += fmt::format("{}: {}, ", name, value); };
  add("storage_path", debug_quoted(storage_path));
  add("host", debug_quoted(host));
  add("port", fmt::to_string(port));
  add("llm_url", debug_quoted(llm_url));
  add("llm_model", debug_quoted(llm_model));
  add("llm_summarize_model", debug_quoted(llm_summarize_model));
  add("local_model", debug_quoted(local_model));
  add("openai_api_key", secret(openai_api_key));
  add("openai_model", debug_quoted(openai_model));
  add("embedding_provider", debug_quoted(embedding_provider));
  add("memory_limit", opt(memory_limit));
  add("prefetch", std::string(to_string(prefetch)));
  add("backend", std::string(to_string(backend)));
  add("max_blocking_threads", fmt::to_string(max_blocking_threads));
  add("max_connections", fmt::to_string(max_connections));
  add("pool_acquire_timeout_ms", fmt::to_string(pool_acquire_timeout_ms));
  add("circuit_breaker_failure_threshold", fmt::to_string(circuit_breaker_failure_threshold));
  add("circuit_breaker_open_timeout_secs", fmt::to_string(circuit_breaker_open_timeout_secs));
  add("insert_lock_timeout_ms", fmt::to_string(insert_lock_timeout_ms));
  add("file_lock_timeout_ms", fmt::to_string(file_lock_timeout_ms));
  add("api_key", secret(api_key));
  add("alt_api_key", secret(alt_api_key));
  add("jwt_secret", secret(jwt_secret));
  add("require_auth", require_auth ? "true" : "false");
  add("rate_limit_rpm", fmt::to_string(rate_limit_rpm));
  add("trusted_proxies", "[" + proxies + "]");
  add("allowed_origins", fmt::format("[{}]", fmt::join(allowed_origins, ", ")));
  add("batch_size", opt(batch_size));
  add("insert_batch", fmt::format("InsertBatchConfig {{ enabled: {}, max_batch_records: {}, max_wait_ms: {}, "
                                  "max_queued_records: {} }}",
                                  insert_batch.enabled, insert_batch.max_batch_records, insert_batch.max_wait_ms,
                                  insert_batch.max_queued_records));
  add("version_history_limit", opt(version_history_limit));
  add("memory_default_ttl_ms", "{" + ttl + "}");
  add("quarantine_review_default_days", fmt::to_string(quarantine_review_default_days));
  add("confidence_threshold", opt(confidence_threshold));
  add("ttl_sweep_interval_ms", fmt::to_string(ttl_sweep_interval_ms));
  add("bulk_commit_interval", opt(bulk_commit_interval));
  add("wal_buffer_size", opt(wal_buffer_size));
  add("flush_threshold", opt(flush_threshold));
  // tls_cert is not a Secret, so its text is printed in full, while the key after it is redacted.
  add("tls_cert", tls_cert ? fmt::format("Some({:?})", *tls_cert) : std::string("None"));
  add("tls_key", secret(tls_key));
  add("log_format", std::string(to_string(log_format)));
  add("encryption_key", secret(encryption_key));
  add("wal_shards", fmt::to_string(wal_shards));
  add("flat_threshold", opt(flat_threshold));
  add("export_base_dir", opt_path(export_base_dir));
  add("backup_dir", opt_path(backup_dir));
  add("audit_log_path", opt_path(audit_log_path));
  add("audit_max_bytes", fmt::to_string(audit_max_bytes));
  add("audit_max_files", fmt::to_string(audit_max_files));
  add("dashboard_dir", opt_path(dashboard_dir));
  // The fields from here on have no environment variable in from_env; they show the struct's
  // defaults unless code has set them.
  add("read_only", read_only ? "true" : "false");
  add("index_mmap", index_mmap ? "true" : "false");
  add("index_mmap_force", index_mmap_force ? "true" : "false");
  add("wal_sync_mode", fmt::to_string(wal_sync_mode));
  add("memory_pressure_ratio", fmt::to_string(memory_pressure_ratio));
  add("evict_weight_hits", fmt::to_string(evict_weight_hits));
  add("evict_weight_confidence", fmt::to_string(evict_weight_confidence));
  add("evict_weight_importance", fmt::to_string(evict_weight_importance));
  add("evict_weight_recency", fmt::to_string(evict_weight_recency));
  // A new last field must take over this closing form, and evict_fraction would then move to
  // add().
  out += fmt::format("evict_fraction: {} }}", evict_fraction);
  return out;
}

// ---- Version ----

std::string reported_version() { return reported_version(process_env()); }

std::string reported_version(const EnvLookup& env) {
  EnvValue v = read_env(env, "QUELMDB_REPORTED_VERSION");
  if (!v.is_text()) return std::string(kDefaultReportedVersion);
  std::string_view trimmed = trim_whitespace(v.text);
  // A variable holding only white space counts as unset, so the reported version is not blank for
  // that reason. Otherwise the trimmed text is copied out, because the view points into `v`, which
  // ends with this function.
  if (trimmed.empty()) return std::string(kDefaultReportedVersion);
  return std::string(trimmed);
}

}  // namespace quelm
