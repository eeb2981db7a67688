/*
 * Checks the in-memory forms of a vector and the exact bytes they are stored as, then does the
 * same for distance metric codes and filter bitsets. Vectors are built through the factory
 * functions, read back as floats, and passed through an encoder and decoder whose bytes are
 * spelled out by hand. Truncated and oversized inputs must give errors. The bitset has two byte
 * forms, a fixed-width one and a compact one, and each is tested separately. Any change to an
 * expected byte here means that data already written would read differently.
 */
#include "model/vector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace quelm::vector_test {
namespace {

using VR = VectorRepresentations;

// A mapped range over memory owned by a shared float buffer, as the vector store hands out.
MappedRange range_over(std::shared_ptr<std::vector<float>> buf, size_t byte_len, size_t byte_offset = 0) {
  // The range carries the shared buffer as its owner beside a raw pointer into it. The buffer must
  // therefore not be resized afterwards, and the length is not checked here, so the caller must
  // keep offset plus length within it.
  return MappedRange{buf, reinterpret_cast<const uint8_t*>(buf->data()) + byte_offset, byte_len};
}

VR mapped(std::vector<float> values) {
  auto buf = std::make_shared<std::vector<float>>(std::move(values));
  // The length is in bytes, four for each float.
  return VR::mmap_full(range_over(buf, buf->size() * 4));
}

TEST(VectorTest, ToF32) {
  // The scale is the value of the outermost code: 127 at scale 2.0 gives 2.0, -127 gives -2.0 and
  // 0 stays 0.
  EXPECT_EQ(VR::sq8({127, -127, 0}, 2.0f).to_f32(), (std::vector<float>{2.0f, -2.0f, 0.0f}));
  EXPECT_EQ(VR::full({1.5f, -2.0f}).to_f32(), (std::vector<float>{1.5f, -2.0f}));
  EXPECT_EQ(mapped({7.0f, 8.0f}).to_f32(), (std::vector<float>{7.0f, 8.0f}));
  // These forms yield no floats, and neither does a mapped vector without a range. The result is
  // then absent and not an empty vector.
  EXPECT_FALSE(VR::binary({1, 2}).to_f32());
  EXPECT_FALSE(VR::turbo({0x12}).to_f32());
  EXPECT_FALSE(VR::none().to_f32());
  EXPECT_FALSE(VR::mmap_full().to_f32());

  // Only floats have a view in place.
  EXPECT_FALSE(VR::sq8({1}, 1.0f).as_f32_slice());
  const VR f = VR::full({1, 2});
  // Equal addresses prove that the view points into the stored values. The vector is a named
  // object because the view is usable only while it lives.
  EXPECT_EQ(f.as_f32_slice()->data(), f.get_if<vec::Full>()->values.data());
}

TEST(VectorTest, MappedRangeUsability) {
  // 10,000,001 floats are 40,000,004 bytes, just enough to back the longest case, so no range
  // reaches past the buffer.
  auto big = std::make_shared<std::vector<float>>(10'000'001, 0.5f);
  // The accepted length ends at 40,000,000 bytes. Below that the float count is the length divided
  // by four, rounded down: 11 bytes give 2 floats, while 3 bytes give no view at all. An offset of
  // 2 is refused because a float must start on a multiple of four.
  const struct {
    const char* name;
    size_t len, offset;
    std::optional<size_t> floats;
  } cases[] = {
      {"40,000,004 bytes is too long", 40'000'004, 0, std::nullopt},
      {"40,000,000 bytes", 40'000'000, 0, 10'000'000},
      {"3 bytes", 3, 0, std::nullopt},
      {"4 bytes", 4, 0, 1},
      {"partial last float is dropped", 11, 0, 2},
      {"misaligned start", 8, 2, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const VR v = VR::mmap_full(range_over(big, c.len, c.offset));
    const auto view = v.as_f32_slice();
    // Stops the test if only one side has a value, which makes it valid to read the expected count
    // whenever a view exists.
    ASSERT_EQ(view.has_value(), c.floats.has_value());
    if (view) {
      EXPECT_EQ(view->size(), *c.floats);
    }
  }
}

TEST(VectorTest, CopiesOfAMappedVectorShareTheMapping) {
  auto buf = std::make_shared<std::vector<float>>(std::vector<float>{1, 2});
  // Declared outside the block so that it outlives the vector it is copied from.
  std::optional<VR> copy;
  {
    const VR v = VR::mmap_full(range_over(buf, 8));
    copy = v;
    EXPECT_EQ(copy->get_if<vec::MmapFull>()->range, v.get_if<vec::MmapFull>()->range);
  }
  std::weak_ptr<std::vector<float>> weak = buf;
  // The original vector is gone and this drops the test's own reference, so whatever still holds
  // the buffer must be the copy.
  buf.reset();
  // The copy alone keeps the mapping alive and reads the same bytes.
  ASSERT_FALSE(weak.expired());
  EXPECT_EQ(copy->to_f32(), (std::vector<float>{1, 2}));
}

TEST(VectorTest, KindCodes) {
  // These codes are neither the variant index nor the leading byte of the stored form: binary has
  // code 2 here but is stored with 0x00. A mapped vector shares code 1 with a full one.
  EXPECT_EQ(VR::none().vector_kind_code(), 0u);
  EXPECT_EQ(VR::full({}).vector_kind_code(), 1u);
  EXPECT_EQ(VR::mmap_full().vector_kind_code(), 1u);
  EXPECT_EQ(VR::binary({}).vector_kind_code(), 2u);
  EXPECT_EQ(VR::turbo({}).vector_kind_code(), 3u);
  EXPECT_EQ(VR::sq8({}, 1.0f).vector_kind_code(), 4u);
  EXPECT_EQ(VR().kind(), VR::kNone);
}

TEST(VectorTest, SerialisedFormIsExact) {
  // The layout is a variant byte, a varint count and the elements. 300 becomes 0xAC 0x02: its low
  // seven bits 0x2C with the continuation bit set, then 2. Floats are four bytes with the low byte
  // first, so 1.0 is 00 00 80 3F, and sq8 puts its scale after the codes.
  const struct {
    const char* name;
    VR v;
    Bytes want;
  } cases[] = {
      {"binary", VR::binary({1, 300}), {0x00, 0x02, 0x01, 0xAC, 0x02}},
      {"turbo", VR::turbo({0xAB, 0x01}), {0x01, 0x02, 0xAB, 0x01}},
      {"sq8", VR::sq8({-1, 127}, 1.0f), {0x02, 0x02, 0xFF, 0x7F, 0x00, 0x00, 0x80, 0x3F}},
      {"full", VR::full({1.0f, -2.0f}), {0x03, 0x02, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0}},
      {"mmap", mapped({1.0f}), {0x04}},
      {"none", VR::none(), {0x05}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Encoder enc;
    encode_vector(enc, c.v);
    EXPECT_EQ(enc.buf(), c.want);

    Decoder dec(c.want);
    auto back = decode_vector(dec);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_TRUE(dec.finish().has_value());
    if (c.v.kind() == VR::kMmapFull) {
      // The mapping is not persisted.
      EXPECT_EQ(*back, VR::mmap_full());
    } else {
      EXPECT_EQ(*back, c.v);
    }
    // Every proper prefix is an error, never a shorter vector.
    for (size_t cut = 0; cut < c.want.size(); ++cut) {
      // Starts at 0, the empty input, and stops one byte short of the full form.
      Decoder short_dec(ByteView(c.want.data(), cut));
      auto r = decode_vector(short_dec);
      ASSERT_FALSE(r.has_value()) << "cut at " << cut;
      EXPECT_EQ(r.error().code(), ErrorCode::Serialization);
    }
  }
}

TEST(VectorTest, DecodeRejectsBadVariantsAndHugeCounts) {
  // In the second row the count bytes decode to 4,294,967,295, and in the third to 2 to the power
  // 42. Such counts must end in an error when the input can't hold that many elements.
  const Bytes bad[] = {
      {0x06},                                            // no seventh variant
      {0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00},        // 4 billion floats, one byte of input
      {0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},  // huge word count
      {0x02, 0x05, 0x01, 0x02},                          // codes cut short
  };
  for (const auto& in : bad) {
    Decoder dec(in);
    auto r = decode_vector(dec);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ErrorCode::Serialization);
  }
}

TEST(DistanceMetricTest, CodesAndNames) {
  EXPECT_EQ(static_cast<uint8_t>(DistanceMetric::Cosine), 0);
  EXPECT_EQ(static_cast<uint8_t>(DistanceMetric::Euclidean), 1);
  EXPECT_EQ(static_cast<uint8_t>(DistanceMetric::SparseDot), 2);
  EXPECT_EQ(distance_metric_name(DistanceMetric::Cosine), "Cosine");
  EXPECT_EQ(distance_metric_name(DistanceMetric::Euclidean), "Euclidean");
  EXPECT_EQ(distance_metric_name(DistanceMetric::SparseDot), "SparseDot");
  // Code 2 is the last one in use, so 3 gives no metric instead of a default one.
  EXPECT_EQ(distance_metric_from_code(2), DistanceMetric::SparseDot);
  EXPECT_FALSE(distance_metric_from_code(3));
}

TEST(FilterBitsetTest, ByteFormOfAllBitset) {
  EXPECT_EQ(ALL_BITSET, FilterBitset::all_set());
  // The fixed form is a 32-bit word count followed by 64-bit words, all with the low byte first.
  // One word therefore takes 4 + 8 = 12 bytes.
  EXPECT_EQ(ALL_BITSET.to_bytes(),
            (Bytes{0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  const FilterBitset two{{0x0102030405060708ull, 1}};
  EXPECT_EQ(two.to_bytes(), (Bytes{0x02, 0, 0, 0, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x01, 0, 0,
                                   0, 0, 0, 0, 0}));
}

TEST(FilterBitsetTest, FromBytesConsumesOnlyItsOwnBytes) {
  auto empty = FilterBitset::from_bytes(Bytes{0, 0, 0, 0});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->first.words.empty());
  // The second member of the result is the number of bytes used, which lets a caller go on reading
  // after the bitset. An empty one still uses the four count bytes.
  EXPECT_EQ(empty->second, 4u);

  Bytes in = FilterBitset{{5, ~0ull}}.to_bytes();
  in.push_back(0xEE);  // belongs to the caller
  auto r = FilterBitset::from_bytes(in);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, (FilterBitset{{5, ~0ull}}));
  // 4 + 2 * 8 = 20, so the extra byte is not counted.
  EXPECT_EQ(r->second, 20u);

  // The largest accepted bitset.
  FilterBitset max;
  max.words.assign(FilterBitset::kMaxWords, 0xA5);
  auto m = FilterBitset::from_bytes(max.to_bytes());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->first, max);
  // Also pins the limit at 4096 words, which makes 32,772 bytes.
  EXPECT_EQ(m->second, 4u + 8u * 4096u);
}

TEST(FilterBitsetTest, FromBytesFailures) {
  // 0x01 0x10 with the low byte first is 0x1001, or 4097, one above the limit.
  Bytes count_4097{0x01, 0x10, 0x00, 0x00};
  count_4097.resize(4 + 8 * 4097);  // enough bytes: the count alone is refused
  Bytes count_2_short{0x02, 0x00, 0x00, 0x00};
  // Two words need 16 bytes, so 15 leaves the last word one byte short.
  count_2_short.resize(4 + 15);
  const struct {
    const char* name;
    Bytes in;
    const char* kind;
    const char* message;
  } cases[] = {
      {"nothing", {}, "UnexpectedEof", "FilterBitset: truncated length"},
      {"three bytes", {1, 0, 0}, "UnexpectedEof", "FilterBitset: truncated length"},
      {"count 4097", count_4097, "InvalidData", "FilterBitset: word_count exceeds maximum"},
      {"count 2, 15 bytes", count_2_short, "UnexpectedEof", "FilterBitset: truncated words"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = FilterBitset::from_bytes(c.in);
    ASSERT_FALSE(r.has_value());
    const auto* io = r.error().get_if<err::Io>();
    // Must stop the test here, since the lines below read through the pointer.
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->error.kind, c.kind);
    EXPECT_EQ(io->error.description, c.message);
    EXPECT_EQ(r.error().message(), std::string("IO error: ") + c.message);
  }
}

TEST(FilterBitsetTest, CompactFormUsesVarints) {
  const FilterBitset b{{1, 300}};
  Encoder enc;
  b.encode(enc);
  // The count and the words are all varints: 2, then 1, then 300 in two bytes. That is 4 bytes
  // where the fixed form needs 20.
  EXPECT_EQ(enc.buf(), (Bytes{0x02, 0x01, 0xAC, 0x02}));
  Decoder dec(enc.buf());
  EXPECT_EQ(FilterBitset::decode(dec).value(), b);
  for (size_t cut = 0; cut < enc.buf().size(); ++cut) {
    Decoder d(ByteView(enc.buf().data(), cut));
    EXPECT_FALSE(FilterBitset::decode(d).has_value());
  }
}

}  // namespace
}  // namespace quelm::vector_test
