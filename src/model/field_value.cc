/*
 * Gives a field value its derived forms: a total sort order, the texts it is counted under, its
 * serialised bytes and the bytes its hash is taken over. They switch on the kind or visit the
 * variant, and read the alternative whose index equals the kind number. encode, decode and skip
 * share one layout, the kind number and then the content, with lists led by their element count,
 * so a change to one must be made in all three.
 */
#include "model/field_value.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <functional>
#include <string_view>

#include "base/utf8.h"

namespace quelm {
namespace {

std::string date_time_cardinality_text(const Timestamp& t) {
  return format_rfc3339(t, Rfc3339Fraction::kAuto, Rfc3339Offset::kPlusZero);
}

// Date-times inside a serialised node: "Z" and only as many fraction digits as needed.
std::string date_time_stored_text(const Timestamp& t) {
  return format_rfc3339(t, Rfc3339Fraction::kAuto, Rfc3339Offset::kZ);
}

void feed_u64(Bytes& out, uint64_t v) { put_fixed64(out, v); }

uint64_t nanos_or_zero(const Timestamp& t) { return uint64_t(t.unix_nanos().value_or(0)); }

Result<Timestamp> decode_date_time(Decoder& dec) {
  const std::string text = QUELM_TRY(dec.string());
  return parse_rfc3339(text);
}

// Reads a count and then that many elements through read_one, the counterpart of the list cases in
// encode. The first element that fails ends the read with its error and the partial list is
// dropped. A count of 0 gives an empty list.
template <class T, class ReadOne>
Result<std::vector<T>> read_list(Decoder& dec, ReadOne read_one) {
  const size_t n = QUELM_TRY(dec.count());
  std::vector<T> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(QUELM_TRY(read_one()));
  return out;
}

template <class T>
std::weak_ordering order_one(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, double>) {
    // With a NaN on either side the two flags are compared, and false ranks below true: 1.0
    // against NaN is less, NaN against NaN equivalent. Without this step both < tests below would
    // be false for a NaN, making it equivalent to every number and breaking the strict weak order
    // that sorting needs.
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) <=> std::isnan(b);  // NaN last
    return a < b ? std::weak_ordering::less : (b < a ? std::weak_ordering::greater : std::weak_ordering::equivalent);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return std::string_view(a).compare(b) <=> 0;  // char_traits<char> compares unsigned bytes
  } else {
    return a <=> b;
  }
}

template <class T>
std::weak_ordering order_list(const std::vector<T>& a, const std::vector<T>& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const std::weak_ordering c = order_one<T>(a[i], b[i]);  // T, not auto: vector<bool> proxies
    if (c != 0) return c;
  }
  // Reached when the common prefix is equivalent, so the length decides: {1, 2} sorts before {1,
  // 2, 0}, and two empty lists are equivalent.
  return a.size() <=> b.size();
}

}  // namespace

std::weak_ordering total_order(const FieldValue& a, const FieldValue& b) {
  // Values of different kinds are not compared by content: Int 5 sorts before Float 1.0 because
  // kind 1 is below kind 2. Past this line both hold the same alternative, so the std::get on b
  // cannot throw.
  if (a.variant().index() != b.variant().index()) return a.variant().index() <=> b.variant().index();
  return std::visit(
      [&](const auto& x) -> std::weak_ordering {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b.variant());
        if constexpr (std::is_same_v<T, std::monostate>) {
          return std::weak_ordering::equivalent;
        } else if constexpr (requires { typename T::value_type; } && !std::is_same_v<T, std::string>) {
          return order_list(x, y);
        } else {
          return order_one(x, y);
        }
      },
      a.variant());
}

std::string float_cardinality_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Scientific form gives the shortest digits that read back as the same double; they are
  // then laid out without an exponent. (Fixed form would print a large integral double's
  // exact binary value: 1e23 as 99999999999999991611392.)
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, size_t(r.ptr - buf));  // [-]d[.ddd]e(+|-)dd[d]
  const size_t e = sci.find('e');
  int exponent = 0;
  // std::from_chars takes a leading minus but no plus, so the plus is stepped over and the minus
  // is kept: "e+23" gives 23 and "e-02" gives -2.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  std::string out;
  std::string digits;
  for (const char c : sci.substr(0, e)) {
    if (c == '-') {
      out.push_back(c);
    } else if (c != '.') {
      digits.push_back(c);
    }
  }
  // The value is 0.<digits> * 10^(exponent + 1): `point` digits stand before the point.
  const long point = long(exponent) + 1;
  const long n = long(digits.size());
  // The three branches put the point before, after or inside the digits. 0.05 is "5e-02": point is
  // -1, so one zero follows "0." and the result is "0.05". 1e23 has one digit and point 24, so 23
  // zeros are appended. 12.5 is "1.25e+01": digits "125" and point 2 give "12.5".
  if (point <= 0) {
    out += "0.";
    out.append(size_t(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(size_t(point - n), '0');
  } else {
    out.append(digits, 0, size_t(point));
    out.push_back('.');
    out.append(digits, size_t(point));
  }
  return out;
}

// The kind is not part of a key: String "2", Int 2 and Float 2.0 each give "2". A list yields its
// keys in element order, duplicates included.
std::vector<std::string> FieldValue::to_cardinality_keys() const {
  std::vector<std::string> out;
  switch (kind()) {
    case FieldKind::String: out.push_back(std::get<0>(v_)); break;
    case FieldKind::Int: out.push_back(std::to_string(std::get<1>(v_))); break;
    case FieldKind::Float: out.push_back(float_cardinality_text(std::get<2>(v_))); break;
    case FieldKind::Bool: out.push_back(std::get<3>(v_) ? "true" : "false"); break;
    case FieldKind::DateTime: out.push_back(date_time_cardinality_text(std::get<4>(v_))); break;
    case FieldKind::ListString: out = std::get<5>(v_); break;
    case FieldKind::ListInt:
      for (int64_t i : std::get<6>(v_)) out.push_back(std::to_string(i));
      break;
    case FieldKind::ListFloat:
      for (double d : std::get<7>(v_)) out.push_back(float_cardinality_text(d));
      break;
    case FieldKind::ListBool:
      for (bool b : std::get<8>(v_)) out.push_back(b ? "true" : "false");
      break;
    case FieldKind::ListDateTime:
      for (const Timestamp& t : std::get<9>(v_)) out.push_back(date_time_cardinality_text(t));
      break;
    case FieldKind::Null: out.push_back("null"); break;
  }
  return out;
}

void FieldValue::encode(Encoder& enc) const {
  enc.enum_index(static_cast<uint32_t>(kind()));
  switch (kind()) {
    case FieldKind::String: enc.string(std::get<0>(v_)); break;
    case FieldKind::Int: enc.zigzag(std::get<1>(v_)); break;
    case FieldKind::Float: enc.f64(std::get<2>(v_)); break;
    case FieldKind::Bool: enc.boolean(std::get<3>(v_)); break;
    case FieldKind::DateTime: enc.string(date_time_stored_text(std::get<4>(v_))); break;
    case FieldKind::ListString:
      enc.varint(std::get<5>(v_).size());
      for (const auto& s : std::get<5>(v_)) enc.string(s);
      break;
    case FieldKind::ListInt:
      enc.varint(std::get<6>(v_).size());
      for (int64_t i : std::get<6>(v_)) enc.zigzag(i);
      break;
    case FieldKind::ListFloat:
      enc.varint(std::get<7>(v_).size());
      for (double d : std::get<7>(v_)) enc.f64(d);
      break;
    case FieldKind::ListBool:
      enc.varint(std::get<8>(v_).size());
      for (bool b : std::get<8>(v_)) enc.boolean(b);
      break;
    case FieldKind::ListDateTime:
      enc.varint(std::get<9>(v_).size());
      for (const Timestamp& t : std::get<9>(v_)) enc.string(date_time_stored_text(t));
      break;
    case FieldKind::Null: break;
  }
}

Result<FieldValue> FieldValue::decode(Decoder& dec) {
  const uint32_t k = QUELM_TRY(dec.enum_index(kFieldKindCount));
  switch (static_cast<FieldKind>(k)) {
    case FieldKind::String: return string(QUELM_TRY(dec.string()));
    case FieldKind::Int: return integer(QUELM_TRY(dec.zigzag64()));
    case FieldKind::Float: return float64(QUELM_TRY(dec.f64()));
    case FieldKind::Bool: return boolean(QUELM_TRY(dec.boolean()));
    case FieldKind::DateTime: return date_time(QUELM_TRY(decode_date_time(dec)));
    case FieldKind::ListString:
      return list_string(QUELM_TRY(read_list<std::string>(dec, [&] { return dec.string(); })));
    case FieldKind::ListInt:
      return list_int(QUELM_TRY(read_list<int64_t>(dec, [&] { return dec.zigzag64(); })));
    case FieldKind::ListFloat:
      return list_float(QUELM_TRY(read_list<double>(dec, [&] { return dec.f64(); })));
    case FieldKind::ListBool:
      return list_bool(QUELM_TRY(read_list<bool>(dec, [&] { return dec.boolean(); })));
    case FieldKind::ListDateTime:
      return list_date_time(QUELM_TRY(read_list<Timestamp>(dec, [&] { return decode_date_time(dec); })));
    case FieldKind::Null: return null();
  }
  // The cases cover the numbers 0 to 10, as many as kFieldKindCount says; this return answers for
  // a number that none of them takes. A new kind needs that count raised and a case in each switch
  // of these methods.
  return fail(serialization_error(CodecErrorKind::InvalidEnumIndex, std::to_string(k)));
}

Status FieldValue::skip(Decoder& dec) {
  // A string as dec.string() takes it (UTF-8), viewed in place.
  const auto text = [&]() -> Result<std::string_view> {
    // Text is read as raw bytes here, so the UTF-8 check is made by hand below; leaving it out
    // would let skip pass a value that decode refuses.
    const std::string_view s = as_chars(QUELM_TRY(dec.bytes()));
    if (!is_valid_utf8(s)) return fail(serialization_error(CodecErrorKind::InvalidUtf8));
    return s;
  };
  const auto date_time = [&]() -> Status {
    // The parsed time is thrown away. The parse is run only for its verdict, so that a malformed
    // date-time fails here as it does in decode.
    QUELM_TRY(parse_rfc3339(QUELM_TRY(text())));
    return ok();
  };
  const auto each = [&](auto&& one) -> Status {
    const size_t n = QUELM_TRY(dec.count());
    for (size_t i = 0; i < n; ++i) QUELM_TRY(one());
    return ok();
  };
  const uint32_t k = QUELM_TRY(dec.enum_index(kFieldKindCount));
  switch (static_cast<FieldKind>(k)) {
    case FieldKind::String: QUELM_TRY(text()); return ok();
    case FieldKind::Int: QUELM_TRY(dec.zigzag64()); return ok();
    case FieldKind::Float: QUELM_TRY(dec.f64()); return ok();
    case FieldKind::Bool: QUELM_TRY(dec.boolean()); return ok();
    case FieldKind::DateTime: return date_time();
    case FieldKind::ListString: return each([&]() -> Status { QUELM_TRY(text()); return ok(); });
    case FieldKind::ListInt: return each([&]() -> Status { QUELM_TRY(dec.zigzag64()); return ok(); });
    case FieldKind::ListFloat: return each([&]() -> Status { QUELM_TRY(dec.f64()); return ok(); });
    case FieldKind::ListBool: return each([&]() -> Status { QUELM_TRY(dec.boolean()); return ok(); });
    case FieldKind::ListDateTime: return each(date_time);
    case FieldKind::Null: return ok();
  }
  return fail(serialization_error(CodecErrorKind::InvalidEnumIndex, std::to_string(k)));
}

namespace {
// A float's bit pattern as the hash sees it: -0.0 as 0.0, since the two are equal values and
// equal keys must hash alike. Every other pattern (NaNs included) is fed unchanged.
uint64_t hash_bits(double d) { return d == 0.0 ? 0 : std::bit_cast<uint64_t>(d); }
}  // namespace

Bytes FieldValue::hash_input() const {
  Bytes out;
  out.push_back(static_cast<uint8_t>(kind()));
  switch (kind()) {
    case FieldKind::String:
      out.insert(out.end(), std::get<0>(v_).begin(), std::get<0>(v_).end());
      // 0xFF cannot occur in valid UTF-8, so it marks where such a text ends. In the list case
      // below, {"a", "bc"} feeds a FF b c FF and {"ab", "c"} feeds a b FF c FF, which differ
      // although the letters run the same.
      out.push_back(0xFF);
      break;
    case FieldKind::Int: feed_u64(out, uint64_t(std::get<1>(v_))); break;
    case FieldKind::Float: feed_u64(out, hash_bits(std::get<2>(v_))); break;
    case FieldKind::Bool: out.push_back(std::get<3>(v_) ? 1 : 0); break;
    case FieldKind::DateTime: feed_u64(out, nanos_or_zero(std::get<4>(v_))); break;
    case FieldKind::ListString:
      feed_u64(out, std::get<5>(v_).size());
      for (const auto& s : std::get<5>(v_)) {
        out.insert(out.end(), s.begin(), s.end());
        out.push_back(0xFF);
      }
      break;
    case FieldKind::ListInt:
      feed_u64(out, std::get<6>(v_).size());
      for (int64_t i : std::get<6>(v_)) feed_u64(out, uint64_t(i));
      break;
    case FieldKind::ListFloat:
      // The length is still told apart without a count: the kind byte is followed by eight bytes
      // per element, so two elements make 17 bytes and three make 25.
      for (double d : std::get<7>(v_)) feed_u64(out, hash_bits(d));
      break;
    case FieldKind::ListBool:
      feed_u64(out, std::get<8>(v_).size());
      for (bool b : std::get<8>(v_)) out.push_back(b ? 1 : 0);
      break;
    case FieldKind::ListDateTime:
      for (const Timestamp& t : std::get<9>(v_)) feed_u64(out, nanos_or_zero(t));
      break;
    case FieldKind::Null: break;
  }
  return out;
}

size_t FieldValueHash::operator()(const FieldValue& v) const noexcept {
  const Bytes in = v.hash_input();
  // std::hash promises the same result only within one run of the program, so this number suits
  // tables in memory and not storage; the bytes from hash_input are the fixed part.
  return std::hash<std::string_view>{}(as_chars(in));
}

}  // namespace quelm
