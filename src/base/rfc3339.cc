/*
 * Converts between RFC 3339 text, civil dates and Timestamp, a count of seconds since the Unix
 * epoch plus nanoseconds. Parsing reads the fields left to right, turns the date into a day number
 * with days_from_civil and subtracts the offset; formatting goes back through civil_from_days and
 * writes UTC. The nanoseconds count forward from the second even before the epoch, which is why
 * the conversions use floor division rather than the truncating division of C++.
 */
#include "base/rfc3339.h"

#include <fmt/format.h>

#include <limits>

namespace quelm {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1'000'000'000;

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  // C++ division truncates toward zero, so an inexact quotient of operands with different signs is
  // one too high: -1 / 86400 gives 0, and the floor is -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int64_t floor_mod(int64_t a, int64_t b) {
  int64_t r = a % b;
  // Pairs with floor_div so that q * b + r == a; for a positive b the result lies in [0, b). For
  // -1 and 86400 it is 86399.
  return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}

bool is_leap_year(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

uint32_t days_in_month(int64_t y, uint32_t m) {
  static constexpr uint32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be in 1..12, as it indexes the table unchecked; callers test it first.
  return (m == 2 && is_leap_year(y)) ? 29 : kDays[m - 1];
}

// Sequential parser over the text; every step reports the first thing that is wrong.
class Rfc3339Parser {
 public:
  explicit Rfc3339Parser(std::string_view s) : s_(s) {}

  // Every step moves the shared pos_ forward and nothing resets it, so one parser object serves
  // one parse.
  tl::expected<Timestamp, Rfc3339ParseError> parse() {
    // Date.
    int64_t year = 0;
    if (!at_end() && (peek() == '+' || peek() == '-')) {
      // Signed extended year: the form written for years outside 0000..9999.
      bool negative = peek() == '-';
      ++pos_;
      size_t start = pos_;
      int64_t value = 0;
      while (!at_end() && is_digit(peek())) {
        // Nine digits are accepted and a tenth fails. Even year 999999999 is only about 3.2e16
        // seconds away, far inside the signed 64-bit range.
        if (pos_ - start >= 9) return fail("year is out of range");
        value = value * 10 + (peek() - '0');
        ++pos_;
      }
      if (pos_ - start < 4) return fail(at_end() ? "premature end of input" : "invalid year");
      year = negative ? -value : value;
    } else {
      auto y = digits(4, "invalid year");
      if (!y) return tl::unexpected(y.error());
      year = *y;
    }
    if (auto r = expect('-'); !r) return tl::unexpected(r.error());
    auto month = digits(2, "invalid month");
    if (!month) return tl::unexpected(month.error());
    if (auto r = expect('-'); !r) return tl::unexpected(r.error());
    auto day = digits(2, "invalid day");
    if (!day) return tl::unexpected(day.error());
    // The ranges are tested only after all three date fields were read, so a malformed day is
    // reported before a month of 13. The month test must precede the day test, which uses it as a
    // table index.
    if (*month < 1 || *month > 12) return fail("month is out of range");
    if (*day < 1 || *day > static_cast<int64_t>(days_in_month(year, static_cast<uint32_t>(*month)))) {
      return fail("day is out of range");
    }

    // Separator.
    if (at_end()) return fail("premature end of input");
    char sep = peek();
    if (sep != 'T' && sep != 't' && sep != ' ') return fail("expected `T` between date and time");
    ++pos_;

    // Time.
    auto hour = digits(2, "invalid hour");
    if (!hour) return tl::unexpected(hour.error());
    if (auto r = expect(':'); !r) return tl::unexpected(r.error());
    auto minute = digits(2, "invalid minute");
    if (!minute) return tl::unexpected(minute.error());
    if (auto r = expect(':'); !r) return tl::unexpected(r.error());
    auto second = digits(2, "invalid second");
    if (!second) return tl::unexpected(second.error());
    if (*hour > 23) return fail("hour is out of range");
    if (*minute > 59) return fail("minute is out of range");
    if (*second == 60) return fail("leap seconds are not supported");
    if (*second > 59) return fail("second is out of range");

    uint32_t nanos = 0;
    if (!at_end() && peek() == '.') {
      ++pos_;
      size_t start = pos_;
      // Value of the first fraction digit in nanoseconds: ".5" adds 5 * 100,000,000. After nine
      // digits the scale reaches 0, so further digits are accepted but add nothing, which
      // truncates rather than rounds.
      uint32_t scale = 100'000'000;
      while (!at_end() && is_digit(peek())) {
        nanos += static_cast<uint32_t>(peek() - '0') * scale;
        scale /= 10;
        ++pos_;
      }
      if (pos_ == start) return fail(at_end() ? "premature end of input" : "invalid fraction of a second");
    }

    // Offset.
    if (at_end()) return fail("premature end of input");
    int64_t offset_seconds = 0;
    char z = peek();
    if (z == 'Z' || z == 'z') {
      ++pos_;
    } else if (z == '+' || z == '-') {
      ++pos_;
      auto oh = digits(2, "invalid offset");
      if (!oh) return tl::unexpected(oh.error());
      if (auto r = expect(':'); !r) return tl::unexpected(r.error());
      auto om = digits(2, "invalid offset");
      if (!om) return tl::unexpected(om.error());
      if (*oh > 23 || *om > 59) return fail("offset is out of range");
      // The sign covers hours and minutes together: "-01:30" gives -5400 seconds.
      offset_seconds = (*oh * 3600 + *om * 60) * (z == '-' ? -1 : 1);
    } else {
      return fail("invalid offset");
    }
    if (!at_end()) return fail("trailing input");

    // The year has at most eight digits, so its day count and seconds always fit.
    const int64_t days = *days_from_civil(year, static_cast<uint32_t>(*month), static_cast<uint32_t>(*day));
    // The offset says how far local time is ahead of UTC, so it is subtracted:
    // 1970-01-01T00:00:00+01:00 becomes -3600.
    int64_t seconds = days * kSecondsPerDay + *hour * 3600 + *minute * 60 + *second - offset_seconds;
    return Timestamp{seconds, nanos};
  }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  bool at_end() const { return pos_ >= s_.size(); }
  // Does not check the bounds; at_end() must have returned false first.
  char peek() const { return s_[pos_]; }

  tl::unexpected<Rfc3339ParseError> fail(std::string reason) const {
    return tl::unexpected(Rfc3339ParseError{std::move(reason)});
  }

  // Reads exactly n digits and leaves any further one for the next step, so "20245-01-01" fails in
  // expect, on the missing dash.
  tl::expected<int64_t, Rfc3339ParseError> digits(size_t n, const char* what) {
    int64_t value = 0;
    for (size_t i = 0; i < n; ++i) {
      if (at_end()) return fail("premature end of input");
      if (!is_digit(peek())) return fail(what);
      value = value * 10 + (peek() - '0');
      ++pos_;
    }
    return value;
  }

  tl::expected<void, Rfc3339ParseError> expect(char c) {
    if (at_end()) return fail("premature end of input");
    if (peek() != c) return fail(fmt::format("expected `{}`", c));
    ++pos_;
    return {};
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

// Civil-date arithmetic over 400-year eras (146097 days each), in 128-bit integers so that no
// year overflows on the way; std::chrono::year stops at 32767.
std::optional<int64_t> days_from_civil(int64_t year, uint32_t m, uint32_t d) {
  using i128 = __int128;
  // Years are counted from March, which puts the leap day last: January and February belong to the
  // year before. 2024-02-29 has y = 2023, so era 5 and yoe 23. Month and day are not validated
  // here; see is_valid_civil_date.
  const i128 y = i128(year) - (m <= 2 ? 1 : 0);
  // Subtracting 399 makes the truncating division round down for negative years, which keeps yoe
  // in [0, 399].
  const i128 era = (y >= 0 ? y : y - 399) / 400;
  const i128 yoe = y - era * 400;                                              // [0, 399]
  const i128 mp = m > 2 ? i128(m) - 3 : i128(m) + 9;                           // [0, 11]
  // (153 * mp + 2) / 5 is the number of days before month mp, with March as 0: 0, 31, 61, 92 and
  // so on. For 29 February it is 337, so doy is 365.
  const i128 doy = (153 * mp + 2) / 5 + i128(d) - 1;                           // [0, 365]
  const i128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;                      // [0, 146096]
  // Continuing the example, doe is 23 * 365 + 5 + 365 = 8765, and 5 * 146097 + 8765 - 719468 gives
  // day 19782.
  const i128 days = era * 146097 + doe - 719468;
  if (days < i128(std::numeric_limits<int64_t>::min()) || days > i128(std::numeric_limits<int64_t>::max())) {
    return std::nullopt;
  }
  return int64_t(days);
}

CivilDate civil_from_days(int64_t days) {
  // The count is shifted to start at 0000-03-01 only after the era is split off, so that the
  // shift cannot overflow at the top of the range.
  int64_t era = floor_div(days, 146097);
  const int64_t shifted = floor_mod(days, 146097) + 719468;
  // The shift can add several whole eras. Day 19782 starts in era 0 with shifted = 739250, which
  // moves it to era 5 and leaves doe = 8765.
  era += shifted / 146097;
  const int64_t doe = shifted % 146097;                                        // [0, 146096]
  // Takes out the leap days before dividing by 365. For doe 8765 a plain division would give 24;
  // (8765 - 6) / 365 gives the right 23.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                 // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                                      // [0, 11]
  const uint32_t d = static_cast<uint32_t>(doy - (153 * mp + 2) / 5 + 1);
  const uint32_t m = static_cast<uint32_t>(mp < 10 ? mp + 3 : mp - 9);
  // Undoes the March-based year: January and February go back to the following calendar year.
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return CivilDate{y, m, d};
}

bool is_valid_civil_date(int64_t year, uint32_t month, uint32_t day) {
  return month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month);
}

Timestamp Timestamp::now() {
  return from_sys(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

Timestamp Timestamp::from_unix_ms(uint64_t ms) {
  // Every unsigned input fits, since dividing by 1000 brings the seconds well below the signed
  // limit.
  return Timestamp{static_cast<int64_t>(ms / 1000), static_cast<uint32_t>(ms % 1000) * 1'000'000u};
}

Timestamp Timestamp::from_unix_ms_signed(int64_t ms) {
  // Floors so that the nanoseconds stay non-negative: -1 ms becomes second -1 with 999,000,000 ns.
  return Timestamp{floor_div(ms, 1000), static_cast<uint32_t>(floor_mod(ms, 1000)) * 1'000'000u};
}

Timestamp Timestamp::from_unix_nanos(int64_t ns) {
  return Timestamp{floor_div(ns, kNanosPerSecond), static_cast<uint32_t>(floor_mod(ns, kNanosPerSecond))};
}

Timestamp Timestamp::from_sys(std::chrono::sys_time<std::chrono::nanoseconds> t) {
  return from_unix_nanos(t.time_since_epoch().count());
}

// Drops any part below a millisecond. Instants before the epoch, and counts beyond 64 bits, give
// no value.
std::optional<uint64_t> Timestamp::unix_ms() const {
  if (seconds < 0) return std::nullopt;
  uint64_t scaled = 0;
  uint64_t total = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(seconds), uint64_t{1000}, &scaled)) return std::nullopt;
  if (__builtin_add_overflow(scaled, uint64_t{nanos / 1'000'000}, &total)) return std::nullopt;
  return total;
}

int64_t Timestamp::unix_ms_floor_saturating() const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The 999 leaves room for the milliseconds added below, given nanoseconds of less than one
  // second.
  if (seconds > (kMax - 999) / 1000) return kMax;
  if (seconds < kMin / 1000) return kMin;
  // Adding the truncated milliseconds to a floored second is still a floor: half a millisecond
  // before the epoch is second -1 with 999,500,000 ns, giving -1000 + 999 = -1.
  return seconds * 1000 + nanos / 1'000'000;
}

std::optional<int64_t> Timestamp::unix_nanos() const {
  // Before the epoch, borrow one second so that the product stays in range down to i64::MIN.
  int64_t secs = seconds;
  int64_t sub = static_cast<int64_t>(nanos);
  // Half a second before the epoch is stored as -1 and 500,000,000; it becomes 0 and -500,000,000
  // here, with the same sum. Without this, the product for the earliest representable instants
  // would overflow although the total fits.
  if (secs < 0 && sub > 0) {
    secs += 1;
    sub -= kNanosPerSecond;
  }
  int64_t scaled = 0;
  int64_t total = 0;
  if (__builtin_mul_overflow(secs, kNanosPerSecond, &scaled)) return std::nullopt;
  if (__builtin_add_overflow(scaled, sub, &total)) return std::nullopt;
  return total;
}

std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> Timestamp::to_sys() const {
  auto ns = unix_nanos();
  if (!ns) return std::nullopt;
  return std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(*ns));
}

// Floors, so one second before the epoch is day -1, and second_of_day gives 86399 for it.
int64_t Timestamp::days_since_epoch() const { return floor_div(seconds, kSecondsPerDay); }

uint32_t Timestamp::second_of_day() const { return static_cast<uint32_t>(floor_mod(seconds, kSecondsPerDay)); }

uint64_t unix_ms_now() {
  auto t = Timestamp::now();
  if (t.seconds < 0) return 0;
  // The dereference always finds a value: the clock passes through 64-bit nanoseconds, so the
  // seconds are too few to overflow, and negative ones returned above.
  return *t.unix_ms();
}

std::string format_rfc3339(const Timestamp& t, Rfc3339Fraction fraction, Rfc3339Offset offset) {
  // A nanosecond count of a second or more is carried into the seconds (in 128 bits, so even
  // the largest second count cannot overflow): the text names the instant the value means
  // and its fraction never has more than nine digits.
  const __int128 seconds = __int128(t.seconds) + t.nanos / kNanosPerSecond;
  const auto ns = static_cast<uint32_t>(t.nanos % kNanosPerSecond);
  __int128 days = seconds / kSecondsPerDay;
  // The remainder takes the sign of the dividend, so a negative one means the quotient was rounded
  // up. Second -1 gives day 0 first, then -1, which leaves 86399 for the time of day.
  if (seconds % kSecondsPerDay < 0) days -= 1;
  const CivilDate date = civil_from_days(int64_t(days));
  const uint32_t sod = uint32_t(seconds - days * kSecondsPerDay);
  std::string out;
  out.reserve(40);
  // Only four-digit years go unsigned. Others carry a sign, which the parser needs to read a year
  // of another length: 12024 becomes "+12024", and -5 becomes "-0005".
  if (date.year >= 0 && date.year <= 9999) {
    fmt::format_to(std::back_inserter(out), "{:04}", date.year);
  } else if (date.year > 9999) {
    fmt::format_to(std::back_inserter(out), "+{}", date.year);
  } else {
    // Magnitude with at least four digits; computed unsigned so the minimum never overflows.
    const uint64_t magnitude = 0 - static_cast<uint64_t>(date.year);
    fmt::format_to(std::back_inserter(out), "-{:04}", magnitude);
  }
  fmt::format_to(std::back_inserter(out), "-{:02}-{:02}T{:02}:{:02}:{:02}", date.month, date.day, sod / 3600,
                 (sod / 60) % 60, sod % 60);
  switch (fraction) {
    case Rfc3339Fraction::kAuto:
      // Picks the shortest of no, three, six or nine digits that loses nothing: 500,000,000 gives
      // ".500", 120,000 gives ".000120" and 1,500 gives ".000001500".
      if (ns == 0) {
      } else if (ns % 1'000'000 == 0) {
        fmt::format_to(std::back_inserter(out), ".{:03}", ns / 1'000'000);
      } else if (ns % 1'000 == 0) {
        fmt::format_to(std::back_inserter(out), ".{:06}", ns / 1'000);
      } else {
        fmt::format_to(std::back_inserter(out), ".{:09}", ns);
      }
      break;
    case Rfc3339Fraction::kNone:
      break;
    case Rfc3339Fraction::kMillis:
      // The fixed widths truncate, so 999,999,999 ns is ".999" here and never carries into the
      // seconds.
      fmt::format_to(std::back_inserter(out), ".{:03}", ns / 1'000'000);
      break;
    case Rfc3339Fraction::kMicros:
      fmt::format_to(std::back_inserter(out), ".{:06}", ns / 1'000);
      break;
    case Rfc3339Fraction::kNanos:
      fmt::format_to(std::back_inserter(out), ".{:09}", ns);
      break;
  }
  out += offset == Rfc3339Offset::kZ ? "Z" : "+00:00";
  return out;
}

tl::expected<Timestamp, Rfc3339ParseError> parse_rfc3339_text(std::string_view text) {
  return Rfc3339Parser(text).parse();
}

Result<Timestamp> parse_rfc3339(std::string_view text) {
  auto parsed = parse_rfc3339_text(text);
  if (!parsed) {
    // Wraps the parser's bare reason with the rejected text, for callers that work with the
    // general Error.
    return fail(Error::serialization(make_dyn_error(
        "Rfc3339Error", fmt::format("invalid RFC 3339 date-time `{}`: {}", text, parsed.error().reason))));
  }
  return *parsed;
}

}  // namespace quelm
