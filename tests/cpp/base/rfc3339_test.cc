/*
 * Checks the calendar arithmetic, the RFC 3339 formatter and parser, and the unit conversions of
 * Timestamp, a count of seconds from the Unix epoch plus nanoseconds that count forward from it.
 * The calendar tests go between dates and day numbers, including years at the edge of int64. The
 * text tests fix the output for each fraction and offset style, then feed accepted and refused
 * text to the parser, and a round trip ties both together. The remaining tests cover milliseconds,
 * nanoseconds, ordering and the clock. Many of them share kBase, the instant 2024-01-02T03:04:05Z.
 */
#include "base/rfc3339.h"

#include <gtest/gtest.h>

#include <limits>

namespace quelm::rfc3339_test {
namespace {

// 2024-01-02T03:04:05Z
constexpr int64_t kBase = 1704164645;

TEST(Rfc3339Test, CivilConversionsAgreeWithKnownDays) {
  struct Case {
    int64_t y;
    uint32_t m, d;
    // Days from 1970-01-01, negative before it. Year 0 exists and directly follows year -1: its
    // first day is -719528, and the last day of year -1 is -719529.
    int64_t days;
  } cases[] = {
      {1970, 1, 1, 0},        {1969, 12, 31, -1},  {2000, 2, 29, 11016}, {2000, 3, 1, 11017},
      {1900, 3, 1, -25508},   {0, 1, 1, -719528},  {-1, 12, 31, -719529}, {9999, 12, 31, 2932896},
      {10000, 1, 1, 2932897}, {2024, 1, 2, 19724},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(days_from_civil(c.y, c.m, c.d), c.days) << c.y << "-" << c.m << "-" << c.d;
    EXPECT_EQ(civil_from_days(c.days), (CivilDate{c.y, c.m, c.d})) << c.days;
  }
  // Every day of a 400-year cycle (plus one) round-trips and advances by one.
  int64_t first = *days_from_civil(1600, 1, 1);
  // Starts one day early so that the first pass of the loop also has a day before it to compare
  // with.
  CivilDate prev = civil_from_days(first - 1);
  // 146097 is 400 × 365 = 146000 days plus 97 leap days: 100 multiples of four, less 4 centuries,
  // plus the one divisible by 400.
  for (int64_t d = first; d <= first + 146097; ++d) {
    CivilDate c = civil_from_days(d);
    ASSERT_TRUE(is_valid_civil_date(c.year, c.month, c.day));
    ASSERT_EQ(days_from_civil(c.year, c.month, c.day), d);
    ASSERT_TRUE(c.day == prev.day + 1 || c.day == 1);
    prev = c;
  }
}

TEST(Rfc3339Test, CivilDaysOfExtremeYearsAreRefusedNotWrapped) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Years of this size times 365 days do not fit in int64, so the result is an empty optional.
  EXPECT_FALSE(days_from_civil(kMax, 12, 31).has_value());
  EXPECT_FALSE(days_from_civil(kMin, 1, 1).has_value());
  EXPECT_FALSE(days_from_civil(kMin, 3, 1).has_value());
  // The largest and smallest years whose day counts still fit round-trip exactly.
  for (const int64_t year : {int64_t{25'000'000'000'000'000}, int64_t{-25'000'000'000'000'000}}) {
    const auto days = days_from_civil(year, 2, 28);
    ASSERT_TRUE(days.has_value()) << year;
    EXPECT_EQ(civil_from_days(*days), (CivilDate{year, 2, 28}));
  }
  // At about 365.2425 days a year this is some 9.50e18 days, past the int64 limit of about
  // 9.22e18; the years above come to about 9.13e18.
  EXPECT_FALSE(days_from_civil(26'000'000'000'000'000, 1, 1).has_value());
  // The whole day-count range has a date, and both ends convert back.
  for (const int64_t days : {kMax, kMin}) {
    // This direction returns a plain date and not an optional, as no day count is refused.
    const CivilDate c = civil_from_days(days);
    EXPECT_EQ(days_from_civil(c.year, c.month, c.day), days) << days;
  }
}

TEST(Rfc3339Test, CenturyLeapRule) {
  EXPECT_TRUE(parse_rfc3339("2000-02-29T00:00:00Z").has_value());
  EXPECT_TRUE(parse_rfc3339("1600-02-29T00:00:00Z").has_value());
  EXPECT_TRUE(parse_rfc3339("2024-02-29T00:00:00Z").has_value());
  // Divisible by 100 but not by 400, so these years have no leap day. parse_rfc3339_text() is used
  // here because it gives the bare reason.
  for (const char* text : {"1900-02-29T00:00:00Z", "2100-02-29T00:00:00Z", "1700-02-29T00:00:00Z"}) {
    auto r = parse_rfc3339_text(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().reason, "day is out of range") << text;
  }
  EXPECT_FALSE(is_valid_civil_date(1900, 2, 29));
  EXPECT_FALSE(is_valid_civil_date(2100, 2, 29));
  EXPECT_TRUE(is_valid_civil_date(2000, 2, 29));
  // 1900 has no 29 February, so 1 March follows 28 February.
  EXPECT_EQ(*days_from_civil(1900, 3, 1) - *days_from_civil(1900, 2, 28), 1);
  // 29 February lies between the two dates, hence 2.
  EXPECT_EQ(*days_from_civil(2000, 3, 1) - *days_from_civil(2000, 2, 28), 2);
}

TEST(Rfc3339Test, NanosecondsOfASecondOrMoreCarryIntoTheSeconds) {
  // Two whole seconds are carried, so 05 becomes 07 and no fraction is left.
  EXPECT_EQ(format_rfc3339(Timestamp{kBase, 2'000'000'000}), "2024-01-02T03:04:07Z");
  EXPECT_EQ(format_rfc3339(Timestamp{kBase, 1'500'000'000}, Rfc3339Fraction::kNanos),
            "2024-01-02T03:04:06.500000000Z");
  // The carry also works across the epoch: second -1 plus one second is 0.
  EXPECT_EQ(format_rfc3339(Timestamp{-1, 1'000'000'000}), "1970-01-01T00:00:00Z");
  // 4'294'967'295 ns is 4 s and 294'967'295 ns. 86399 + 4 = 86403 is three seconds into the next
  // day, and the rest is cut to .294.
  EXPECT_EQ(format_rfc3339(Timestamp{86399, 4'294'967'295u}, Rfc3339Fraction::kMillis),
            "1970-01-02T00:00:03.294Z");
  // The largest second count plus a carry still formats (no overflow under the sanitizers).
  const std::string top = format_rfc3339(Timestamp{std::numeric_limits<int64_t>::max(), 3'000'000'000u});
  // The year is too long to be worth spelling out, so only the shape is checked: 3'000'000'000 ns
  // is exactly 3 s and leaves no fraction.
  EXPECT_EQ(top.back(), 'Z');
  EXPECT_EQ(top.find('.'), std::string::npos);
}

TEST(Rfc3339Test, FormatsEachStyle) {
  struct Case {
    // Nanoseconds count forward even before the epoch, so {-1, 999'000'000} is one millisecond
    // before 1970, not almost two seconds. Years above 9999 are written with a plus sign, years
    // below 0 with a minus.
    Timestamp t;
    // kAuto writes the shortest of no, three, six or nine digits that loses nothing: 500'000'000
    // ns gives .500 and 1 ns gives nine digits. The fixed widths cut and never round, so kNone
    // turns 999'999'999 ns into the same second, not the next.
    Rfc3339Fraction fraction;
    Rfc3339Offset offset;
    const char* text;
  } cases[] = {
      {{kBase, 0}, Rfc3339Fraction::kAuto, Rfc3339Offset::kZ, "2024-01-02T03:04:05Z"},
      {{kBase, 500'000'000}, Rfc3339Fraction::kAuto, Rfc3339Offset::kZ, "2024-01-02T03:04:05.500Z"},
      {{kBase, 1'000}, Rfc3339Fraction::kAuto, Rfc3339Offset::kZ, "2024-01-02T03:04:05.000001Z"},
      {{kBase, 1}, Rfc3339Fraction::kAuto, Rfc3339Offset::kZ, "2024-01-02T03:04:05.000000001Z"},
      {{kBase, 123'456'789}, Rfc3339Fraction::kAuto, Rfc3339Offset::kPlusZero,
       "2024-01-02T03:04:05.123456789+00:00"},
      {{kBase, 0}, Rfc3339Fraction::kAuto, Rfc3339Offset::kPlusZero, "2024-01-02T03:04:05+00:00"},
      {{kBase, 999'999'999}, Rfc3339Fraction::kNone, Rfc3339Offset::kZ, "2024-01-02T03:04:05Z"},
      {{kBase, 500'000'000}, Rfc3339Fraction::kMicros, Rfc3339Offset::kZ, "2024-01-02T03:04:05.500000Z"},
      {{kBase, 123'456'789}, Rfc3339Fraction::kMicros, Rfc3339Offset::kZ, "2024-01-02T03:04:05.123456Z"},
      {{kBase, 123'456'789}, Rfc3339Fraction::kMillis, Rfc3339Offset::kZ, "2024-01-02T03:04:05.123Z"},
      {{kBase, 0}, Rfc3339Fraction::kNanos, Rfc3339Offset::kZ, "2024-01-02T03:04:05.000000000Z"},
      {{0, 0}, Rfc3339Fraction::kAuto, Rfc3339Offset::kZ, "1970-01-01T00:00:00Z"},
      {{-1, 999'000'000}, Rfc3339Fraction::kAuto, Rfc3339Offset::kZ, "1969-12-31T23:59:59.999Z"},
      {{253402300800, 0}, Rfc3339Fraction::kAuto, Rfc3339Offset::kZ, "+10000-01-01T00:00:00Z"},
      {{-62167219200 - 86400, 0}, Rfc3339Fraction::kAuto, Rfc3339Offset::kZ, "-0001-12-31T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(c.t, c.fraction, c.offset), c.text);
  }
}

TEST(Rfc3339Test, ParsesOffsetsSeparatorsAndFractionsIntoUtc) {
  struct Case {
    const char* text;
    // The offset is subtracted to reach UTC: 05:34:05+02:30 is 03:04:05, and 23:04:05-04:00 on the
    // 1st is 03:04:05 on the 2nd.
    Timestamp t;
  } cases[] = {
      {"2024-01-02T03:04:05Z", {kBase, 0}},
      {"2024-01-02t03:04:05z", {kBase, 0}},
      {"2024-01-02 03:04:05Z", {kBase, 0}},
      {"2024-01-02T03:04:05+00:00", {kBase, 0}},
      {"2024-01-02T03:04:05-00:00", {kBase, 0}},
      {"2024-01-02T05:34:05+02:30", {kBase, 0}},
      {"2024-01-01T23:04:05-04:00", {kBase, 0}},
      {"2024-01-02T03:04:05.5Z", {kBase, 500'000'000}},
      {"2024-01-02T03:04:05.123456789Z", {kBase, 123'456'789}},
      // Digits beyond nanoseconds are dropped, not rounded.
      {"2024-01-02T03:04:05.1234567899Z", {kBase, 123'456'789}},
      {"1969-12-31T23:59:59.999Z", {-1, 999'000'000}},
      {"0000-01-01T00:00:00Z", {-62167219200, 0}},
      {"+10000-01-01T00:00:00Z", {253402300800, 0}},
      {"2000-02-29T00:00:00Z", {951782400, 0}},
  };
  for (const auto& c : cases) {
    auto r = parse_rfc3339(c.text);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // good result.
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.t) << c.text;
  }
}

TEST(Rfc3339Test, RejectsMalformedText) {
  const char* bad[] = {
      "",
      "2024-01-02",
      "2024-01-02T03:04:05",          // no offset
      "2024-01-02T03:04Z",            // no seconds
      "2024-1-02T03:04:05Z",          // one-digit month
      "24-01-02T03:04:05Z",           // two-digit year
      "10000-01-01T00:00:00Z",        // five digits without a sign
      "2024-13-02T03:04:05Z",         // month 13
      "2024-00-02T03:04:05Z",         // month 0
      "2023-02-29T03:04:05Z",         // not a leap year
      "2024-04-31T03:04:05Z",         // April has 30 days
      "2024-01-02T24:00:00Z",         // hour 24
      "2024-01-02T03:60:05Z",         // minute 60
      "2024-01-02T23:59:60Z",         // leap second
      "2024-01-02T03:04:05.Z",        // empty fraction
      "2024-01-02T03:04:05,5Z",       // comma fraction
      "2024-01-02X03:04:05Z",         // bad separator
      "2024-01-02T03:04:05+0200",     // offset without colon
      "2024-01-02T03:04:05+2:00",     // one-digit offset hour
      "2024-01-02T03:04:05+24:00",    // offset hour out of range
      "2024-01-02T03:04:05Z ",        // trailing blank
      " 2024-01-02T03:04:05Z",        // leading blank
      "2024-01-02T03:04:05ZZ",
      "２０２４-01-02T03:04:05Z",     // non-ASCII digits
  };
  for (const char* text : bad) {
    auto r = parse_rfc3339(text);
    EXPECT_FALSE(r.has_value()) << "accepted: " << text;
    if (!r) {
      EXPECT_EQ(r.error().code(), ErrorCode::Serialization) << text;
      // The message must quote the refused text. For the empty string this holds trivially, as
      // find("") returns 0.
      EXPECT_NE(r.error().message().find(text), std::string::npos) << r.error().message();
    }
  }
  // A leap second gets a reason of its own, unlike other values out of range.
  EXPECT_EQ(parse_rfc3339_text("2024-01-02T23:59:60Z").error().reason, "leap seconds are not supported");
}

TEST(Rfc3339Test, AutoFormRoundTripsThroughTheParser) {
  // Covers fractions of each automatic width, both sides of the epoch, the second before year 0,
  // and a nine-digit year. Since the automatic form drops nothing, the comparison can be exact.
  const Timestamp samples[] = {
      {0, 0},           {kBase, 1},        {kBase, 10},           {kBase, 1'000},
      {kBase, 999'999}, {-1, 1},           {-62167219200, 5'000}, {253402300800, 7},
      {-62167219201, 0}, {18446744073709551, 615'000'000},  // u64::MAX milliseconds
  };
  for (const auto& t : samples) {
    for (auto offset : {Rfc3339Offset::kZ, Rfc3339Offset::kPlusZero}) {
      std::string text = format_rfc3339(t, Rfc3339Fraction::kAuto, offset);
      auto back = parse_rfc3339(text);
      ASSERT_TRUE(back.has_value()) << text;
      EXPECT_EQ(*back, t) << text;
    }
  }
}

TEST(Rfc3339Test, MillisecondConversions) {
  // 1704164645123 ms splits into 1704164645 s and 123 ms, stored as 123'000'000 ns.
  EXPECT_EQ(Timestamp::from_unix_ms(1704164645123), (Timestamp{kBase, 123'000'000}));
  EXPECT_EQ(Timestamp::from_unix_ms(1704164645123).unix_ms(), 1704164645123u);
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // Even the largest count fits: divided by 1000 it is about 1.8e16 seconds, far below the int64
  // limit.
  EXPECT_EQ(Timestamp::from_unix_ms(max).unix_ms(), max);
  EXPECT_EQ(format_rfc3339(Timestamp::from_unix_ms(max)), "+584556019-04-03T14:25:51.615Z");
  // Rounds toward the past: -1 ms is second -1 plus 999 ms.
  EXPECT_EQ(Timestamp::from_unix_ms_signed(-1), (Timestamp{-1, 999'000'000}));
  // unix_ms() is unsigned, so an instant before the epoch has no value there; the signed form
  // gives -1000 + 999 = -1.
  EXPECT_FALSE((Timestamp{-1, 999'000'000}.unix_ms().has_value()));
  EXPECT_EQ((Timestamp{-1, 999'000'000}.unix_ms_floor_saturating()), -1);
  // Sub-millisecond parts are truncated.
  EXPECT_EQ((Timestamp{kBase, 999'999}.unix_ms()), uint64_t(kBase) * 1000);
}

TEST(Rfc3339Test, NanosecondCountsOnlyWhenTheyFit) {
  EXPECT_EQ((Timestamp{kBase, 5}.unix_nanos()), kBase * 1'000'000'000 + 5);
  EXPECT_EQ(Timestamp::from_unix_nanos(-1), (Timestamp{-1, 999'999'999}));
  // The smallest count splits into -9223372037 s and 145'224'192 ns. Those seconds times 1e9 are
  // already below the int64 minimum and only the nanoseconds bring the sum back, so a plain
  // multiply-then-add would overflow.
  EXPECT_EQ(Timestamp::from_unix_nanos(std::numeric_limits<int64_t>::min()).unix_nanos(),
            std::numeric_limits<int64_t>::min());
  EXPECT_EQ(Timestamp::from_unix_nanos(std::numeric_limits<int64_t>::max()).unix_nanos(),
            std::numeric_limits<int64_t>::max());
  // int64 nanoseconds reach about 292 years to either side of 1970, so both years fall outside.
  EXPECT_FALSE(parse_rfc3339("2263-01-01T00:00:00Z")->unix_nanos().has_value());
  EXPECT_FALSE(parse_rfc3339("1677-01-01T00:00:00Z")->unix_nanos().has_value());
}

TEST(Rfc3339Test, OrderIsChronological) {
  auto a = *parse_rfc3339("2024-01-02T03:04:05.000000001Z");
  auto b = *parse_rfc3339("2024-01-02T05:04:05+02:00");
  auto c = *parse_rfc3339("1969-12-31T23:59:59Z");
  // b is 03:04:05 in UTC, one nanosecond before a, although its text shows a later hour: the order
  // is that of the instants.
  EXPECT_LT(b, a);
  EXPECT_LT(c, b);
  EXPECT_EQ(a.days_since_epoch(), 19724);
  EXPECT_EQ(a.second_of_day(), 3u * 3600 + 4 * 60 + 5);
  // The day count rounds down, so the last second before the epoch belongs to day -1 and the
  // second of the day stays within 0 to 86399.
  EXPECT_EQ(c.days_since_epoch(), -1);
  EXPECT_EQ(c.second_of_day(), 86399u);
}

TEST(Rfc3339Test, NowIsAfterTheEpochAndWholeSecondFormHasTwentyCharacters) {
  // The bound lies in September 2020; a machine whose clock is set earlier fails here.
  EXPECT_GT(unix_ms_now(), 1'600'000'000'000u);
  std::string s = format_rfc3339(Timestamp::now(), Rfc3339Fraction::kNone);
  // Ten characters of date, the T, eight of time and the Z, as long as the year has four digits.
  EXPECT_EQ(s.size(), 20u);
  EXPECT_EQ(s.back(), 'Z');
}

}  // namespace
}  // namespace quelm::rfc3339_test
