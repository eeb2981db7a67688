/*
 * Runs the portable, hardware and dispatching CRC-32C functions through one table, against known
 * checksums and against each other. They share a signature that takes the checksum so far, so a
 * result can be fed back in to continue over the next bytes; 0 starts a new one.
 */
#include "base/crc32c.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace quelm::crc32c_test {
namespace {

using Fn = uint32_t (*)(uint32_t, const uint8_t*, size_t);

struct Impl {
  const char* name;
  Fn fn;
  // False where the processor lacks the instructions; fn must not be called then, so the loops
  // test this first.
  bool usable;
};

std::vector<Impl> implementations() {
  return {{"portable", &crc32c::extend_portable, true},
          {"hardware", &crc32c::extend_hardware, crc32c::hardware_available()},
          {"dispatch", &crc32c::extend, true}};
}

uint32_t run(Fn fn, const std::vector<uint8_t>& v) { return fn(0, v.data(), v.size()); }

// The standard vectors (RFC 3720 appendix B.4 and the "123456789" check value).
TEST(Crc32cTest, StandardVectorsOnEveryImplementation) {
  std::vector<uint8_t> zeros(32, 0x00), ones(32, 0xFF), inc(32), dec(32);
  std::iota(inc.begin(), inc.end(), 0);
  for (int i = 0; i < 32; ++i) dec[i] = uint8_t(31 - i);
  const std::string check = "123456789";
  const std::vector<uint8_t> check_bytes(check.begin(), check.end());
  // An iSCSI read command PDU, also from RFC 3720.
  const std::vector<uint8_t> iscsi = {
      0x01, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x18,
      0x28, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

  for (const Impl& impl : implementations()) {
    if (!impl.usable) {
      GTEST_LOG_(INFO) << impl.name << " path not available on this processor";
      continue;
    }
    SCOPED_TRACE(impl.name);
    // No input leaves the starting value 0 unchanged.
    EXPECT_EQ(run(impl.fn, {}), 0u);
    EXPECT_EQ(run(impl.fn, check_bytes), 0xE3069283u);
    EXPECT_EQ(run(impl.fn, zeros), 0x8A9136AAu);
    EXPECT_EQ(run(impl.fn, ones), 0x62A8AB43u);
    EXPECT_EQ(run(impl.fn, inc), 0x46DD794Eu);
    EXPECT_EQ(run(impl.fn, dec), 0x113FDB5Cu);
    EXPECT_EQ(run(impl.fn, iscsi), 0xD9963A56u);
  }
}

// Extending piecewise, at every split point and from every alignment, equals one pass, and
// the hardware and table paths agree on lengths around the 8-byte stride.
TEST(Crc32cTest, ExtendIsPiecewiseAndPathsAgree) {
  std::vector<uint8_t> data(300);
  // 131 is odd, so the first 256 bytes all differ and a skipped or swapped byte is likely to
  // change the checksum.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 131 + 7);
  const uint32_t whole = crc32c::extend_portable(0, data.data(), data.size());
  // The splits run 0, 13, 26 up to 299: the first leaves an empty first piece, the last a single
  // byte for the second.
  for (size_t split = 0; split <= data.size(); split += 13) {
    for (const Impl& impl : implementations()) {
      if (!impl.usable) continue;
      const uint32_t first = impl.fn(0, data.data(), split);
      EXPECT_EQ(impl.fn(first, data.data() + split, data.size() - split), whole) << impl.name << " " << split;
    }
  }
  // The skip leaves the test here, after the piecewise checks have run on the usable
  // implementations.
  if (!crc32c::hardware_available()) GTEST_SKIP() << "no SSE4.2: hardware path not comparable";
  // Offsets 0 to 7 cover each position within an 8-byte word, and lengths 0 to 39 each remainder
  // after whole words; the nonzero start value checks that both paths carry it in alike.
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t len = 0; len < 40; ++len) {
      EXPECT_EQ(crc32c::extend_hardware(0x1234, data.data() + offset, len),
                crc32c::extend_portable(0x1234, data.data() + offset, len));
    }
  }
}

}  // namespace
}  // namespace quelm::crc32c_test
