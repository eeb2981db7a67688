// Timestamp and RFC 3339 text.
//
// Timestamp is the one instant type of the core: a UTC instant with nanosecond precision,
// held as whole seconds since the Unix epoch plus a sub-second nanosecond count. It covers
// every instant a stored u64 millisecond count can name (and earlier ones), so conversions
// from milliseconds never fail; the calendar arithmetic is done in 64-bit integers.
//
// format_rfc3339 writes the fixed text forms the database stores and shows:
//   - "Z" with a fraction of 0, 3, 6 or 9 digits, the fewest that are exact (metadata
//     date-times in JSON and in serialised nodes);
//   - the same with the offset "+00:00" (cardinality keys);
//   - whole seconds with "Z" (audit time stamps);
//   - exactly 6 digits, truncated, with "Z" (text-index keys).
// A nanosecond count of a second or more is carried into the seconds first. Years outside
// 0000..9999 are written with an explicit sign and at least four digits
// ("+10000-01-01T00:00:00Z", "-0001-...").
//
// parse_rfc3339 reads RFC 3339 date-times: "T", "t" or a space between date and time, a
// fraction of one or more digits (digits beyond the ninth are dropped), and "Z", "z" or a
// numeric offset, which is applied so the result is in UTC. Besides the four-digit year it
// accepts the signed extended year that format_rfc3339 writes for years outside 0000..9999,
// so every text this module writes reads back. A leap second (second 60) is refused: the
// instant type has no representation for it.
//
// All functions are pure and thread-safe.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quelm {

struct Timestamp {
  int64_t seconds = 0;  // whole seconds since 1970-01-01T00:00:00Z (negative before it)
  uint32_t nanos = 0;   // 0 ..= 999'999'999

  friend constexpr bool operator==(const Timestamp&, const Timestamp&) = default;
  friend constexpr auto operator<=>(const Timestamp&, const Timestamp&) = default;

  // The current wall-clock time.
  static Timestamp now();
  // From milliseconds since the epoch; every u64 count is representable.
  static Timestamp from_unix_ms(uint64_t ms);
  static Timestamp from_unix_ms_signed(int64_t ms);
  // From nanoseconds since the epoch (negative before it).
  static Timestamp from_unix_nanos(int64_t ns);
  static Timestamp from_sys(std::chrono::sys_time<std::chrono::nanoseconds> t);

  // Whole milliseconds since the epoch, truncated; none before the epoch or beyond u64.
  std::optional<uint64_t> unix_ms() const;
  // Milliseconds since the epoch, rounded towards minus infinity, saturated to the i64 range.
  int64_t unix_ms_floor_saturating() const;
  // Nanoseconds since the epoch; none when the count does not fit an i64 (before 1677 or
  // after 2262).
  std::optional<int64_t> unix_nanos() const;
  std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> to_sys() const;

  // Calendar view (proleptic Gregorian, UTC).
  int64_t days_since_epoch() const;   // floor(seconds / 86400)
  uint32_t second_of_day() const;     // 0 ..= 86399
};

// The current wall-clock time in whole milliseconds since the epoch (seconds * 1000 plus
// the whole milliseconds of the sub-second part), or 0 when the clock reads a time before
// the epoch.
uint64_t unix_ms_now();

// Proleptic Gregorian calendar conversions on 64-bit day counts (day 0 = 1970-01-01).
struct CivilDate {
  int64_t year = 1970;
  uint32_t month = 1;  // 1 ..= 12
  uint32_t day = 1;    // 1 ..= 31
  friend constexpr bool operator==(const CivilDate&, const CivilDate&) = default;
};
// None when the day count of the date does not fit in 64 bits (years beyond about 2.5e16).
std::optional<int64_t> days_from_civil(int64_t year, uint32_t month, uint32_t day);
CivilDate civil_from_days(int64_t days);
bool is_valid_civil_date(int64_t year, uint32_t month, uint32_t day);

enum class Rfc3339Fraction {
  kAuto,    // none when the nanoseconds are 0, else 3, 6 or 9 digits, the fewest that are exact
  kNone,    // whole seconds (the fraction is cut off)
  kMillis,  // exactly 3 digits, truncated
  kMicros,  // exactly 6 digits, truncated
  kNanos,   // exactly 9 digits
};

enum class Rfc3339Offset {
  kZ,         // "Z"
  kPlusZero,  // "+00:00"
};

std::string format_rfc3339(const Timestamp& t, Rfc3339Fraction fraction = Rfc3339Fraction::kAuto,
                           Rfc3339Offset offset = Rfc3339Offset::kZ);

// The reason a text is not an RFC 3339 date-time, as a short English phrase.
struct Rfc3339ParseError {
  std::string reason;
};

// Parses an RFC 3339 date-time and normalises it to UTC.
tl::expected<Timestamp, Rfc3339ParseError> parse_rfc3339_text(std::string_view text);

// The same, failing with Error::Serialization ("invalid RFC 3339 date-time `{text}`: {reason}").
Result<Timestamp> parse_rfc3339(std::string_view text);

}  // namespace quelm
