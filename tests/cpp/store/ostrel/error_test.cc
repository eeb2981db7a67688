#include "store/ostrel/error.h"

#include <gtest/gtest.h>

#include "store/common/checksum.h"

namespace quelm::ostrel::error_test {
namespace {

TEST(OstrelErrorTest, EveryVariantInOrderWithItsDebugForm) {
  const IoError io{5, "Other", "disk on fire"};
  const std::string io_form = "Os { code: 5, kind: Other, message: \"disk on fire\" }";
  struct Case {
    Error error;
    size_t position;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {Error(store::Error(io)), 0, "Storage(Io(" + io_form + "))"},
      {Error(store::Error::invalid_tag("ValueType", 9)), 0, "Storage(InvalidTag((\"ValueType\", 9)))"},
      {Error(io), 1, "Io(" + io_form + ")"},
      {Error(err::JournalRecovery{RecoveryError::InsufficientLength}), 2, "JournalRecovery(InsufficientLength)"},
      {Error(err::JournalRecovery{RecoveryError::TooManyItems}), 2, "JournalRecovery(TooManyItems)"},
      {Error(err::JournalRecovery{RecoveryError::ChecksumMismatch}), 2, "JournalRecovery(ChecksumMismatch)"},
      {Error(err::JournalRecovery{RecoveryError::InvalidFileName}), 2, "JournalRecovery(InvalidFileName)"},
      {Error(err::InvalidVersion{std::nullopt, "/s/version", std::nullopt}), 3, "InvalidVersion(None)"},  // the path not shown
      {Error(err::InvalidVersion{FormatVersion::V1, "", std::nullopt}), 3, "InvalidVersion(Some(V1))"},
      {Error(err::InvalidVersion{FormatVersion::V2, "", std::nullopt}), 3, "InvalidVersion(Some(V2))"},
      {Error(err::Decompress{store::CompressionType::None}), 4, "Decompress(None)"},
      {Error(err::Decompress{store::CompressionType::Lz4}), 4, "Decompress(Lz4)"},
      {Error(err::InvalidTrailer{}), 5, "InvalidTrailer"},
      {Error::invalid_tag("JournalMarkerTag", 9), 6, "InvalidTag((\"JournalMarkerTag\", 9))"},
      {Error(err::Poisoned{}), 7, "Poisoned"},
      {Error(err::Poisoned{"Io(Os { code: 28 })"}), 7, "Poisoned(Io(Os { code: 28 }))"},
      {Error(err::KeyspaceDeleted{}), 8, "KeyspaceDeleted"},
      {Error(err::Locked{}), 9, "Locked"},
      {Error(err::Unrecoverable{}), 10, "Unrecoverable"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.position(), c.position) << c.debug;
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  EXPECT_EQ(std::variant_size_v<Error::Payload>, 11u);
}

// A tree error keeps its layer: QUELM_TRY over a tree result yields Storage, never Io.
TEST(OstrelErrorTest, TreeErrorsConvertToStorageAndIoErrorsToIo) {
  auto tree_op = []() -> store::StoreResult<int> { return store::fail(IoError::from_errno(ENOSPC, "t")); };
  auto store_op = [&]() -> KeyspaceResult<int> { return QUELM_TRY(tree_op()); };
  EXPECT_TRUE(store_op().error().debug().starts_with("Storage(Io(Os { code: 28"));
  auto io_op = []() -> IoResult<int> { return io_fail(IoError::from_errno(EIO, "f")); };
  auto store_io = [&]() -> KeyspaceResult<int> { return QUELM_TRY(io_op()); };
  EXPECT_TRUE(store_io().error().debug().starts_with("Io(Os { code: 5"));
}

// Damage to the store's files, with the text a reader gets for it: the store's own words, which
// name the file, without the debug form's wrapping. A failed file call, a lock held elsewhere,
// a poisoned store and a folder of another format are no damage.
TEST(OstrelErrorTest, DamageAndItsText) {
  struct Case {
    Error error;
    std::string text;  // damage_text; empty: no damage
  };
  const std::vector<Case> cases = {
      {Error(store::Error::unrecoverable("/s/keyspaces/1/v2 is damaged: InvalidTrailer")),
       "/s/keyspaces/1/v2 is damaged: InvalidTrailer"},
      {Error(store::Error(store::invalid_data("/s/current is damaged"))), "/s/current is damaged"},
      {Error(store::Error::checksum_mismatch(store::Checksum(1), store::Checksum(2))),
       "Storage(ChecksumMismatch { got: Checksum(1), expected: Checksum(2) })"},
      {Error(store::invalid_data("corrupt store: journal /s/0.jnl has changed")),
       "corrupt store: journal /s/0.jnl has changed"},
      {Error(store::unexpected_eof("failed to fill whole buffer")), "failed to fill whole buffer"},
      {Error(err::JournalRecovery{RecoveryError::ChecksumMismatch}), "JournalRecovery(ChecksumMismatch)"},
      {Error::invalid_tag("JournalMarkerTag", 9), "InvalidTag((\"JournalMarkerTag\", 9))"},
      {Error(err::InvalidTrailer{}), "InvalidTrailer"},
      {Error(err::Decompress{store::CompressionType::Lz4}), "Decompress(Lz4)"},
      {Error(err::Unrecoverable{"keyspace 3's folder /s/keyspaces/3 is missing"}),
       "keyspace 3's folder /s/keyspaces/3 is missing"},
      // Without a text: the store's own state disagreeing with itself, no file to put back.
      {Error(err::Unrecoverable{}), ""},
      {Error(store::Error::unrecoverable()), ""},
      {Error(store::Error(IoError::from_errno(ENOSPC, "/s/keyspaces/1/tables/3"))), ""},
      {Error(IoError::from_errno(EIO, "/s/0.jnl")), ""},
      {Error(IoError::from_errno(EACCES, "/s/lock")), ""},
      {Error(err::Locked{}), ""},
      {Error(err::Poisoned{"Io(Os { code: 28 })"}), ""},
      {Error(err::KeyspaceDeleted{}), ""},
      // The version file is written whole: one without a valid header is damage, named. One
      // naming an older format is a folder of that format, not damage.
      {Error(err::InvalidVersion{std::nullopt, "/s/version", std::nullopt}),
       "the keyspace store's version file /s/version is damaged: InvalidVersion(None) (it does not begin with "
       "\"OSV\" and a format version)"},
      {Error(err::InvalidVersion{std::nullopt, "/s/version", 7}),
       "the keyspace store's version file /s/version is damaged or from a newer release: InvalidVersion(None) (it "
       "begins with \"OSV\" and format version 7, and this version reads format 3; 1 and 2 are older formats that "
       "need a migration)"},
      {Error(err::InvalidVersion{std::nullopt, "", std::nullopt}), ""},
      {Error(err::InvalidVersion{FormatVersion::V2, "", std::nullopt}), ""},
      {Error(err::InvalidVersion{FormatVersion::V1, "/s/version", std::nullopt}), ""},
      {Error(store::Error(store::err::InvalidVersion{2})), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.debug());
    EXPECT_EQ(is_damage(c.error), !c.text.empty());
    if (!c.text.empty()) {
      EXPECT_EQ(damage_text(c.error), c.text);
    }
  }
}

}  // namespace
}  // namespace quelm::ostrel::error_test
