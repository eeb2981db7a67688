// The journal readers: the cases of a journal read back as one table, damage told from a
// torn tail in the newest and in a sealed journal, and every truncation and byte flip of a
// small real journal.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "base/debug_quote.h"
#include "base/log.h"
#include "journal_test_util.h"
#include "store/common/hash.h"
#include "store/ostrel/journal/reader.h"
#include "store/ostrel/journal/writer.h"

namespace quelm::ostrel::journal::reader_test {
namespace {

using namespace testing;  // NOLINT
using ::quelm::testing::read_file;
using ::quelm::testing::TempDir;
using ::quelm::testing::write_file;

Bytes first_batch() { return batch_of({TestItem{1, "a", "one"}, TestItem{2, "bb", "two"}}, 10); }
Bytes second_batch() { return batch_of({TestItem{1, "c", std::string(5000, 'x'), ValueType::Value, true}}, 11); }

struct ReaderCase {
  std::string name;
  std::function<Bytes()> build;
  JournalMode mode;
  size_t batches;                      // batches yielded before the end or the error
  std::string error;                   // debug form of the damage's cause, at the second batch; empty: none
  std::function<uint64_t(size_t)> size_after;  // the file's size after reading, given its size before
};

uint64_t unchanged(size_t before) { return before; }

// The debug form's start of the error a damaged journal fails with: the journal, the offset
// where reading could not go on, and the cause there.
std::string damage_head(const std::string& path, uint64_t offset, std::string_view cause) {
  std::string message = debug_quote(fmt::format("journal {} is damaged at offset {}: {}. It is not a torn tail (", path,
                                                offset, cause));
  message.pop_back();  // the closing quote: the message goes on
  return "Io(Os { code: 0, kind: InvalidData, message: " + message;
}

// Whether `error` is the damage error of `path` at `offset` for `cause`, with the whole batches
// ending at `whole`.
::testing::AssertionResult is_damage(const std::optional<Error>& error, const std::string& path, uint64_t offset,
                                     std::string_view cause, uint64_t whole) {
  if (!error) return ::testing::AssertionFailure() << "no error";
  const std::string got = error->debug();
  if (got.rfind(damage_head(path, offset, cause), 0) != 0 ||
      got.find(fmt::format("Its batches before offset {} are whole", whole)) == std::string::npos ||
      got.find("put the journal back as it was") == std::string::npos) {
    return ::testing::AssertionFailure() << got;
  }
  return ::testing::AssertionSuccess();
}
std::function<uint64_t(size_t)> cut_to(uint64_t n) {
  return [n](size_t) { return n; };
}

TEST(JournalBatchReaderTest, CasesOfOneJournal) {
  const size_t b1 = first_batch().size();
  const size_t b2 = second_batch().size();
  const Bytes torn_item = item_marker(TestItem{3, "k", "v"});
  std::vector<ReaderCase> cases = {
      {"empty file", [] { return Bytes{}; }, JournalMode::Active, 0, "", unchanged},
      {"two batches then preallocated zeros",
       [] {
         Bytes b = concat({first_batch(), second_batch()});
         b.resize(b.size() + 4096);
         return b;
       },
       JournalMode::Active, 2, "", cut_to(b1 + b2)},
      {"ends after Start and one Item of a two-item batch",
       [&] {
         Bytes start;
         (void)Entry{Entry::Start{2, 12}}.encode_into(start);
         return concat({first_batch(), start, torn_item});
       },
       JournalMode::Active, 1, "", cut_to(b1)},
      {"ends inside a marker", [] { Bytes b = concat({first_batch(), second_batch()}); b.resize(b.size() - 5); return b; },
       JournalMode::Active, 1, "", cut_to(b1)},
      {"empty batch", [] { return batch_of(std::vector<Bytes>{}, 5); }, JournalMode::Active, 1, "", unchanged},
      // A sealed journal was synced whole: a batch that does not verify is damage.
      {"count 1 holding two items, sealed",
       [&] { return concat({first_batch(), batch_of({torn_item, torn_item}, 12, 1)}); }, JournalMode::Sealed, 1,
       "JournalRecovery(TooManyItems)", unchanged},
      {"count 3 with two items and an End, sealed",
       [&] { return concat({first_batch(), batch_of({torn_item, torn_item}, 12, 3)}); }, JournalMode::Sealed, 1,
       "JournalRecovery(InsufficientLength)", unchanged},
      {"a flipped key bit, sealed",
       [&] {
         Bytes b = concat({first_batch(), second_batch()});
         b[b1 + 13 + 21] ^= 1;  // first key byte of the second batch
         return b;
       },
       JournalMode::Sealed, 1, "JournalRecovery(ChecksumMismatch)", unchanged},
      // As the newest journal's last batch, with nothing verified after it, it is torn.
      {"count 1 holding two items, last batch of the newest journal",
       [&] { return concat({first_batch(), batch_of({torn_item, torn_item}, 12, 1)}); }, JournalMode::Active, 1, "",
       cut_to(b1)},
      {"count 3 with two items and an End, last batch of the newest journal",
       [&] { return concat({first_batch(), batch_of({torn_item, torn_item}, 12, 3)}); }, JournalMode::Active, 1, "",
       cut_to(b1)},
      {"a flipped key bit, last batch of the newest journal",
       [&] {
         Bytes b = concat({first_batch(), second_batch()});
         b[b1 + 13 + 21] ^= 1;
         b.resize(b.size() + 4096);  // preallocated space
         return b;
       },
       JournalMode::Active, 1, "", cut_to(b1)},
      {"compression byte 2 in the last batch",
       [&] {
         Bytes b = concat({first_batch(), second_batch()});
         b[b1 + 13 + 2] = 2;
         return b;
       },
       JournalMode::Active, 1, "", cut_to(b1)},
      {"LZ4 value length one more than the value",
       [&] {
         Bytes b = concat({first_batch(), second_batch()});
         encode_fixed32(&b[b1 + 13 + 13], 5001);
         return b;
       },
       JournalMode::Active, 1, "", cut_to(b1)},
      {"plain value length differing from the stored length",
       [&] {
         Bytes b = concat({second_batch(), first_batch()});
         encode_fixed32(&b[b2 + 13 + 13], 4);
         return b;
       },
       JournalMode::Active, 1, "", cut_to(b2)},
      {"a Clear marker counts as an item",
       [] { return batch_of({clear_marker(7), item_marker(TestItem{1, "k", "v"})}, 3); }, JournalMode::Active, 1, "",
       unchanged},
      {"torn tail of a sealed journal is kept",
       [] { Bytes b = concat({first_batch(), second_batch()}); b.resize(b.size() - 5); return b; },
       JournalMode::Sealed, 1, "", unchanged},
      {"zeros after a sealed journal's batches",
       [] {
         Bytes b = first_batch();
         b.resize(b.size() + 100);
         return b;
       },
       JournalMode::Sealed, 1, "", unchanged},
  };
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("0.jnl");
    const Bytes bytes = c.build();
    write_file(path, bytes);
    const ReadAll got = read_all(path, c.mode);
    EXPECT_EQ(got.batches.size(), c.batches);
    if (c.error.empty()) {
      EXPECT_FALSE(got.error) << got.error->debug();
    } else {
      EXPECT_TRUE(is_damage(got.error, path, first_batch().size(), c.error, first_batch().size()));
    }
    EXPECT_EQ(file_size(path), c.size_after(bytes.size()));
  }
}

Bytes head_marker(const Entry::Head& head) {
  Bytes out;
  (void)Entry{head}.encode_into(out);
  return out;
}

// A rotation's head: 66 bytes at the start of the file, skipped by the reader, which cuts a torn
// tail after it and not before. Damaged, or anywhere but at offset 0, it is damage like any
// marker.
TEST(JournalBatchReaderTest, AHeadIsReadAtTheStartOnly) {
  const Entry::Head head{7, 1000, 42};
  const Bytes h = head_marker(head);
  ASSERT_EQ(h.size(), kHeadSize);
  EXPECT_EQ(h[0], 5);
  EXPECT_EQ(decode_fixed64(&h[1]), 7u);
  EXPECT_EQ(decode_fixed64(&h[9]), 1000u);
  EXPECT_EQ(h[17], 1);
  EXPECT_EQ(decode_fixed64(&h[18]), 42u);
  EXPECT_EQ(decode_fixed64(&h[26]), store::hash64(ByteView(h).first(26)));
  const Bytes none = head_marker(Entry::Head{8, 34, std::nullopt});
  EXPECT_EQ(none[17], 0);
  EXPECT_EQ(decode_fixed64(&none[18]), 0u);

  const size_t b1 = first_batch().size();
  TempDir dir;
  const std::string path = dir.file("7.jnl");
  {
    SCOPED_TRACE("a head, a batch and a torn one");
    Bytes bytes = concat({h, first_batch(), second_batch()});
    bytes.resize(bytes.size() - 5);
    write_file(path, bytes);
    EXPECT_EQ(read_journal_head(path, FileOps::system()).value(), head);
    const ReadAll got = read_all(path, JournalMode::Active);
    EXPECT_FALSE(got.error);
    EXPECT_EQ(got.batches.size(), 1u);
    EXPECT_EQ(file_size(path), kHeadSize + b1);
  }
  {
    SCOPED_TRACE("a head alone, then preallocated zeros: the head stays");
    Bytes bytes = h;
    bytes.resize(4096);
    write_file(path, bytes);
    JournalBatchReader reader(JournalReader::open(path, FileOps::system()).value(), JournalMode::Active);
    EXPECT_FALSE(reader.next().value());
    EXPECT_EQ(reader.head(), head);
    EXPECT_EQ(reader.last_valid_batch_end(), kHeadSize);
    EXPECT_EQ(file_size(path), kHeadSize);
  }
  for (const size_t at : {size_t{1}, size_t{17}, size_t{30}}) {
    SCOPED_TRACE(fmt::format("the head's byte {} flipped", at));
    Bytes bytes = concat({h, first_batch()});
    bytes[at] ^= 2;
    write_file(path, bytes);
    EXPECT_FALSE(read_journal_head(path, FileOps::system()).value());
    const ReadAll got = read_all(path, JournalMode::Active);
    EXPECT_TRUE(is_damage(got.error, path, 0, "JournalRecovery(ChecksumMismatch)", 0));
    EXPECT_EQ(file_size(path), bytes.size());
  }
  {
    SCOPED_TRACE("a head after a batch");
    write_file(path, concat({first_batch(), h, second_batch()}));
    const ReadAll got = read_all(path, JournalMode::Sealed);
    EXPECT_EQ(got.batches.size(), 1u);
    EXPECT_TRUE(is_damage(got.error, path, b1, "InvalidTag((\"JournalMarkerTag\", 5))", b1));
  }
}

// The head's two slots of the oldest journal needed: the larger id of the valid ones counts, and
// an unwritten slot (zeros) says nothing. A slot is rewritten whole (16 bytes of the file's first
// page) and synced, so a power cut leaves it as it was or as rewritten: one that is not all zeros
// and fails its checksum is damaged, and so is a head with no valid slot or one naming a journal
// newer than itself.
TEST(JournalBatchReaderTest, TheHeadNamesTheOldestJournalNeededByItsValidSlots) {
  const Entry::Head written{7, 1000, 42, 3};
  const Bytes h = head_marker(written);
  ASSERT_EQ(h.size(), kHeadSize);
  EXPECT_EQ(decode_fixed64(&h[34]), 3u);
  EXPECT_EQ(decode_fixed64(&h[42]), store::hash64(ByteView(h).subspan(34, 8)));
  EXPECT_EQ(Bytes(h.begin() + 50, h.end()), Bytes(16, 0));
  const auto slot = [](uint64_t id) {
    const std::array<uint8_t, kHeadSlotSize> s = encode_head_slot(id);
    return Bytes(s.begin(), s.end());
  };
  Bytes torn = slot(5);
  torn[3] ^= 1;
  struct Case {
    std::string_view name;
    Bytes slot0, slot1;
    std::optional<std::pair<uint64_t, uint8_t>> read;  // none: damaged
  };
  const std::vector<Case> cases = {
      {"the first slot alone", slot(3), Bytes(16, 0), std::pair<uint64_t, uint8_t>{3, 0}},
      {"the second slot newer", slot(3), slot(5), std::pair<uint64_t, uint8_t>{5, 1}},
      {"the first slot newer", slot(6), slot(5), std::pair<uint64_t, uint8_t>{6, 0}},
      {"the second slot damaged", slot(3), torn, std::nullopt},
      {"the first slot damaged", torn, slot(5), std::nullopt},
      {"the own id", slot(7), Bytes(16, 0), std::pair<uint64_t, uint8_t>{7, 0}},
      {"no slot written", Bytes(16, 0), Bytes(16, 0), std::nullopt},
      {"both damaged", torn, torn, std::nullopt},
      {"a journal newer than the head's own", slot(3), slot(8), std::nullopt},
  };
  TempDir dir;
  const std::string path = dir.file("7.jnl");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = h;
    std::copy(c.slot0.begin(), c.slot0.end(), bytes.begin() + 34);
    std::copy(c.slot1.begin(), c.slot1.end(), bytes.begin() + 50);
    bytes = concat({bytes, first_batch()});
    write_file(path, bytes);
    const ReadAll got = read_all(path, JournalMode::Sealed);
    if (!c.read) {
      EXPECT_FALSE(read_journal_head(path, FileOps::system()).value());
      EXPECT_TRUE(is_damage(got.error, path, 0, "JournalRecovery(ChecksumMismatch)", 0));
      continue;
    }
    ASSERT_FALSE(got.error) << got.error->debug();
    EXPECT_EQ(got.batches.size(), 1u);
    const std::optional<Entry::Head> head = read_journal_head(path, FileOps::system()).value();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->oldest_needed, c.read->first);
    EXPECT_EQ(head->slot, c.read->second);
    EXPECT_EQ(head->previous_length, 1000u);
  }
}

// A seal marker between batches is skipped; one after the last whole batch says the journal ends
// sealed. Damaged, or inside a batch, it is damage like any marker.
TEST(JournalBatchReaderTest, ASealMarkerEndsTheJournalSealedUnlessBatchesFollowIt) {
  Bytes seal;
  (void)Entry{Entry::Seal{7}}.encode_into(seal);
  ASSERT_EQ(seal.size(), kSealSize);
  EXPECT_EQ(seal[0], 6);
  EXPECT_EQ(decode_fixed64(&seal[1]), 7u);
  EXPECT_EQ(decode_fixed64(&seal[9]), store::hash64(ByteView(seal).first(9)));
  Bytes bad = seal;
  bad[4] ^= 1;
  const Bytes b1 = first_batch();
  Bytes inside = b1;
  inside.insert(inside.begin() + long(kStartSize), seal.begin(), seal.end());
  struct Case {
    std::string_view name;
    Bytes bytes;
    size_t batches;
    bool sealed;
    std::string error;  // empty: none
  };
  const std::vector<Case> cases = {
      {"after the last batch", concat({b1, seal, Bytes(100, 0)}), 1, true, ""},
      {"batches after it", concat({b1, seal, second_batch()}), 2, false, ""},
      {"alone", concat({seal}), 0, true, ""},
      {"damaged, a batch after it", concat({b1, bad, second_batch()}), 1, false, "JournalRecovery(ChecksumMismatch)"},
      {"inside a batch", concat({inside, second_batch()}), 0, false, "JournalRecovery(InsufficientLength)"},
  };
  TempDir dir;
  const std::string path = dir.file("7.jnl");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.bytes);
    JournalBatchReader reader(JournalReader::open(path, FileOps::system()).value(), JournalMode::Sealed);
    size_t batches = 0;
    KeyspaceResult<std::optional<ReadBatch>> next;
    while ((next = reader.next()) && *next) ++batches;
    EXPECT_EQ(batches, c.batches);
    if (c.error.empty()) {
      EXPECT_TRUE(next) << next.error().debug();
      EXPECT_EQ(reader.ends_sealed(), c.sealed);
    } else {
      ASSERT_FALSE(next);
      EXPECT_NE(next.error().debug().find(c.error), std::string::npos) << next.error().debug();
    }
  }
}

TEST(JournalBatchReaderTest, YieldsItemsClearsAndSequenceNumbers) {
  TempDir dir;
  const std::string path = dir.file("0.jnl");
  write_file(path, concat({first_batch(), second_batch(), batch_of({clear_marker(7), item_marker({9, "k", ""})}, 12)}));
  const ReadAll got = read_all(path, JournalMode::Active);
  ASSERT_FALSE(got.error) << got.error->debug();
  ASSERT_EQ(got.batches.size(), 3u);
  EXPECT_EQ(got.batches[0].seqno, 10u);
  ASSERT_EQ(got.batches[0].items.size(), 2u);
  EXPECT_EQ(got.batches[0].items[1].keyspace_id, 2u);
  EXPECT_EQ(str(got.batches[0].items[1].key), "bb");
  EXPECT_EQ(str(got.batches[0].items[1].value), "two");
  EXPECT_EQ(str(got.batches[1].items[0].value), std::string(5000, 'x'));  // decompressed
  EXPECT_EQ(got.batches[2].cleared_keyspaces, std::vector<uint64_t>{7});
  EXPECT_EQ(got.batches[2].items.size(), 1u);
}

// The checksum covers the item's bytes as they lie in the file. An LZ4 block that the
// compressor would not produce itself (here: the value as literals only) still verifies, so no
// change of the compressor can make an older journal unreadable.
TEST(JournalBatchReaderTest, ChecksumCoversTheStoredBytesNotAReencoding) {
  const std::string value(20, 'a');
  Bytes item = {uint8_t(MarkerTag::Item), 0, 1};
  put_fixed64(item, 4);
  put_fixed16(item, 1);
  put_fixed32(item, 20);  // value length
  put_fixed32(item, 22);  // stored: token, one extra length byte, 20 literals
  item.push_back('k');
  item.push_back(0xF0);
  item.push_back(20 - 15);
  item.insert(item.end(), value.begin(), value.end());
  Bytes reencoded;
  ASSERT_TRUE(serialize_marker_item(reencoded, 4, as_bytes("k"), as_bytes(value), ValueType::Value, true));
  ASSERT_NE(reencoded, item);

  TempDir dir;
  const std::string path = dir.file("0.jnl");
  write_file(path, batch_of(std::vector<Bytes>{item}, 1));
  const ReadAll got = read_all(path, JournalMode::Active);
  ASSERT_FALSE(got.error) << got.error->debug();
  ASSERT_EQ(got.batches.size(), 1u);
  EXPECT_EQ(str(got.batches[0].items[0].value), value);
}

// The newest journal's tail is cut when nothing verified follows it, but a batch synced by
// persist(SyncAll) and damaged later looks just like a torn one. So whatever a cut removes,
// short of the zeros of preallocated space, goes to "<journal>.corrupt" first, unchanged,
// with a warning naming the journal, the offset and the count; a second cut of the same
// journal takes the next free name.
TEST(JournalBatchReaderTest, CutBytesAreSetAsideUnlessTheyAreZeros) {
  const size_t b1 = first_batch().size();
  const Bytes b2 = second_batch();
  struct Case {
    std::string name;
    std::function<void(Bytes&)> damage;
    Bytes set_aside;  // empty: nothing to set aside
  };
  Bytes flipped_b2 = b2;
  flipped_b2[13 + 21] ^= 1;
  const std::vector<Case> cases = {
      {"one flipped bit in the last batch", [](Bytes& b) { b[first_batch().size() + 13 + 21] ^= 1; }, flipped_b2},
      {"cut inside the last batch", [](Bytes& b) { b.resize(first_batch().size() + 40); },
       Bytes(b2.begin(), b2.begin() + 40)},
      {"only preallocated zeros", [](Bytes& b) { b.resize(first_batch().size()); b.resize(b.size() + 8192); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("2.jnl");
    Bytes bytes = concat({first_batch(), b2});
    bytes.resize(bytes.size() + 8192);  // preallocated space
    c.damage(bytes);
    write_file(path, bytes);
    ScopedLogCapture capture;
    const ReadAll got = read_all(path, JournalMode::Active);
    ASSERT_FALSE(got.error) << got.error->debug();
    EXPECT_EQ(got.batches.size(), 1u);
    EXPECT_EQ(file_size(path), b1);
    ASSERT_EQ(std::filesystem::exists(path + ".corrupt"), !c.set_aside.empty());
    if (c.set_aside.empty()) continue;
    EXPECT_EQ(read_file(path + ".corrupt"), c.set_aside);
    const auto warnings = capture.find("Set aside the bytes cut from the end of the journal");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, LogLevel::Warn);
    EXPECT_EQ(*warnings[0].field("path"), path);
    EXPECT_EQ(*warnings[0].field("offset"), std::to_string(b1));
    EXPECT_EQ(*warnings[0].field("bytes"), std::to_string(c.set_aside.size()));

    // The same damage again: the next free name.
    write_file(path, bytes);
    ASSERT_FALSE(read_all(path, JournalMode::Active).error);
    EXPECT_EQ(read_file(path + ".corrupt.1"), c.set_aside);
  }
}

// When the bytes cannot be set aside, they are not cut: recovery fails with the copy's error
// and the journal stays as it was.
TEST(JournalBatchReaderTest, TailThatCannotBeSetAsideIsNotCut) {
  TempDir dir;
  const std::string path = dir.file("2.jnl");
  Bytes bytes = concat({first_batch(), second_batch()});
  bytes.resize(bytes.size() - 3);
  write_file(path, bytes);
  auto ops = std::make_shared<FailingFileOps>();
  ops->fail(FileOp::Fdatasync, EIO);  // the copy's sync
  const ReadAll got = read_all(path, JournalMode::Active, ops);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->get_if<IoError>()->code, EIO);
  EXPECT_EQ(read_file(path), bytes);
  EXPECT_FALSE(std::filesystem::exists(path + ".corrupt"));
  EXPECT_EQ(ops->count(FileOp::Ftruncate), 0u);
}

// A bad marker with a verifying batch after it is damage, not a torn tail: recovery fails
// naming the journal, the offset of the bad marker (or of the batch that does not verify) and
// the cause, and the file stays as it was, in either kind of journal.
TEST(JournalBatchReaderTest, DamageBeforeAVerifyingBatchFailsAndChangesNothing) {
  const size_t b1 = first_batch().size();
  const size_t item = b1 + 13;                            // the second batch's one item
  const size_t end = b1 + second_batch().size() - 13;     // and its End
  struct Damage {
    std::string name;
    std::function<void(Bytes&)> apply;
    size_t at;
    std::string cause;
  };
  const std::vector<Damage> damages = {
      {"marker tag 9", [&](Bytes& b) { b[b1] = 9; }, b1, "InvalidTag((\"JournalMarkerTag\", 9))"},
      {"compression byte 2", [&](Bytes& b) { b[item + 2] = 2; }, item, "InvalidTag((\"CompressionType\", 2))"},
      {"value type 3", [&](Bytes& b) { b[item + 1] = 3; }, b1, "InvalidTag((\"ValueType\", 3))"},
      {"wrong trailer", [&](Bytes& b) { b[end + 12] = 4; }, end, "InvalidTrailer"},
      {"LZ4 length", [&](Bytes& b) { encode_fixed32(&b[item + 13], 5001); }, item, "Decompress(Lz4)"},
      {"flipped key bit", [&](Bytes& b) { b[item + 21] ^= 1; }, b1, "JournalRecovery(ChecksumMismatch)"},
      {"count 0 with one item", [&](Bytes& b) { encode_fixed32(&b[b1 + 1], 0); }, b1, "JournalRecovery(TooManyItems)"},
      {"count 2 with one item", [&](Bytes& b) { encode_fixed32(&b[b1 + 1], 2); }, b1,
       "JournalRecovery(InsufficientLength)"},
  };
  for (const Damage& d : damages) {
    for (const JournalMode mode : {JournalMode::Active, JournalMode::Sealed}) {
      SCOPED_TRACE(d.name + (mode == JournalMode::Active ? " (newest)" : " (sealed)"));
      TempDir dir;
      const std::string path = dir.file("3.jnl");
      Bytes bytes = concat({first_batch(), second_batch(), batch_of({TestItem{1, "later", "v"}}, 12)});
      bytes.resize(bytes.size() + 1000);  // preallocated space
      d.apply(bytes);
      write_file(path, bytes);
      const ReadAll got = read_all(path, mode);
      EXPECT_EQ(got.batches.size(), 1u);
      EXPECT_TRUE(is_damage(got.error, path, d.at, d.cause, b1));
      EXPECT_EQ(read_file(path), bytes);
    }
  }
}

// The whole text of the damage error: what is wrong where, why it is no torn tail, where the
// whole batches end, and the one thing that opens the database again: the journal put back as
// it was. Cutting it to the whole batches is no advice, since the tables may already hold the
// writes after them; a sealed journal's message is the same.
TEST(JournalBatchReaderTest, DamageErrorSaysWhereTheWholeBatchesEndAndToPutTheJournalBack) {
  const size_t b1 = first_batch().size();
  const size_t b2 = second_batch().size();
  Bytes bytes = concat({first_batch(), second_batch(), Bytes{111}, first_batch()});
  for (const JournalMode mode : {JournalMode::Active, JournalMode::Sealed}) {
    TempDir dir;
    const std::string path = dir.file("0.jnl");
    write_file(path, bytes);
    const ReadAll got = read_all(path, mode);
    EXPECT_EQ(got.batches.size(), 2u);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->debug(),
              "Io(Os { code: 0, kind: InvalidData, message: " +
                  debug_quote(fmt::format(
                      "journal {} is damaged at offset {}: InvalidTag((\"JournalMarkerTag\", 111)). It is not a torn "
                      "tail (a complete batch follows it), so recovery stops and leaves the journal as it is. Its "
                      "batches before offset {} are whole; those from there to the end of the file cannot be read, "
                      "and the writes in them may already lie in the tables, so the batches before the damage alone "
                      "do not make a whole store. No file was changed: put the journal back as it was (from a copy "
                      "of it or of the database folder) to open the database",
                      path, b1 + b2, b1 + b2)) +
                  " })");
    EXPECT_EQ(read_file(path), bytes);
  }
}

// A batch that verifies but holds a value type the reader does not accept was written so (by
// a writer that did not refuse it): it is neither damage nor a torn tail. Recovery fails with
// an error naming the journal and the batch's offset, and keeps the file, wherever the batch
// lies; cutting it as a torn tail would drop it silently, and an error without the place
// would leave the user nothing to look at.
TEST(JournalBatchReaderTest, VerifiedBatchWithAnUnknownValueTypeFailsNamingJournalAndOffset) {
  const size_t b1 = first_batch().size();
  for (const uint8_t type : {uint8_t{3}, uint8_t{200}}) {
    const Bytes odd = batch_of({TestItem{1, "k", "v"}, TestItem{1, "odd", "x", ValueType(type)}}, 11);
    for (const bool last : {true, false}) {
      for (const JournalMode mode : {JournalMode::Active, JournalMode::Sealed}) {
        SCOPED_TRACE(std::to_string(type) + (last ? " last" : " before a batch") +
                     (mode == JournalMode::Active ? " (newest)" : " (sealed)"));
        TempDir dir;
        const std::string path = dir.file("4.jnl");
        Bytes bytes = concat({first_batch(), odd});
        if (!last) bytes = concat({bytes, batch_of({TestItem{1, "later", "v"}}, 12)});
        bytes.resize(bytes.size() + 500);  // preallocated space
        write_file(path, bytes);
        const ReadAll got = read_all(path, mode);
        EXPECT_EQ(got.batches.size(), 1u);
        ASSERT_TRUE(got.error);
        EXPECT_EQ(got.error->debug(),
                  fmt::format("Io(Os {{ code: 0, kind: InvalidData, message: \"journal {}: the batch at offset {} "
                              "(sequence number 11) verifies but holds an item with value type {}, which no reader "
                              "accepts; recovery stops rather than skip it and the batches after it\" }})",
                              path, b1, type));
        EXPECT_EQ(read_file(path), bytes);
      }
    }
  }
}

// After a damaged marker, items whose values each end in a Start tag: every one of those
// Starts leads into all the items after it, so trying each in full is quadratic in the file's
// length. The look-ahead stops when it has decoded far more than the file holds and counts the
// stop as damage: the journal fails with the marker's error and is not cut.
TEST(JournalBatchReaderTest, LookAheadThatRunsOutOfWorkCountsTheStopAsDamage) {
  Bytes hidden_start;
  (void)Entry{Entry::Start{UINT32_MAX, 7}}.encode_into(hidden_start);
  const std::string value = std::string(4, '\0') + std::string(hidden_start.begin(), hidden_start.end());
  Bytes bytes = first_batch();
  bytes.push_back(9);  // a damaged marker tag
  for (int i = 0; i < 400; ++i) {
    const Bytes item = item_marker({5, "k", value});
    bytes.insert(bytes.end(), item.begin(), item.end());
  }
  for (const JournalMode mode : {JournalMode::Active, JournalMode::Sealed}) {
    SCOPED_TRACE(mode == JournalMode::Active ? "newest" : "sealed");
    TempDir dir;
    const std::string path = dir.file("1.jnl");
    write_file(path, bytes);
    const ReadAll got = read_all(path, mode);
    EXPECT_EQ(got.batches.size(), 1u);
    EXPECT_TRUE(is_damage(got.error, path, first_batch().size(), "InvalidTag((\"JournalMarkerTag\", 9))",
                          first_batch().size()));
    EXPECT_NE(got.error->debug().find("(a complete batch may follow it)"), std::string::npos);
    EXPECT_EQ(read_file(path), bytes);
  }
}

// In the newest journal a zero tag ends the journal even before a complete batch: unsynced
// pages may read back as zeros after a power cut. A sealed journal was synced whole, so the
// same hole there is damage.
TEST(JournalBatchReaderTest, ZeroHoleEndsTheNewestJournalButIsDamageInASealedOne) {
  Bytes bytes = concat({first_batch(), Bytes(50, 0), second_batch()});
  for (const JournalMode mode : {JournalMode::Active, JournalMode::Sealed}) {
    TempDir dir;
    const std::string path = dir.file("1.jnl");
    write_file(path, bytes);
    const ReadAll got = read_all(path, mode);
    EXPECT_EQ(got.batches.size(), 1u);
    if (mode == JournalMode::Active) {
      EXPECT_FALSE(got.error);
      EXPECT_EQ(file_size(path), first_batch().size());
    } else {
      EXPECT_TRUE(is_damage(got.error, path, first_batch().size(), "InvalidTag((\"JournalMarkerTag\", 0))",
                            first_batch().size()));
      EXPECT_EQ(read_file(path), bytes);
    }
  }
}

TEST(JournalBatchReaderTest, BatchStartingInsideABatchBeforeAVerifyingOneIsDamage) {
  Bytes start;
  (void)Entry{Entry::Start{2, 12}}.encode_into(start);
  const Bytes bytes = concat({first_batch(), start, item_marker({1, "k", "v"}), second_batch()});
  TempDir dir;
  const std::string path = dir.file("1.jnl");
  write_file(path, bytes);
  const ReadAll got = read_all(path, JournalMode::Active);
  EXPECT_EQ(got.batches.size(), 1u);
  EXPECT_TRUE(is_damage(got.error, path, first_batch().size() + start.size() + item_marker({1, "k", "v"}).size(),
                        "JournalRecovery(InsufficientLength)", first_batch().size()));
  EXPECT_EQ(read_file(path), bytes);
}

// A read error with an errno is passed on as Io naming the journal; the file is not cut.
TEST(JournalBatchReaderTest, ReadErrorIsIoAndLeavesTheFile) {
  TempDir dir;
  const std::string path = dir.file("0.jnl");
  write_file(path, concat({first_batch(), second_batch()}));
  auto ops = std::make_shared<FailingFileOps>();
  ops->fail(FileOp::Pread, EIO, 0, FailingFileOps::kAlways);
  const ReadAll got = read_all(path, JournalMode::Active, ops);
  ASSERT_TRUE(got.error);
  EXPECT_NE(got.error->get_if<IoError>(), nullptr);
  EXPECT_EQ(got.error->get_if<IoError>()->code, EIO);
  EXPECT_TRUE(got.error->get_if<IoError>()->description.starts_with(path + ": ")) << got.error->debug();
  EXPECT_EQ(file_size(path), first_batch().size() + second_batch().size());
}

TEST(JournalReaderTest, CutsBackToTheLastCompleteMarkerOnlyWhenReadPastIt) {
  TempDir dir;
  const std::string path = dir.file("0.jnl");
  const Bytes whole = first_batch();
  write_file(path, whole);
  JournalReader clean = *JournalReader::open(path, FileOps::system());
  while (clean.next()->kind == MarkerRead::Kind::Marker) {
  }
  ASSERT_TRUE(clean.maybe_truncate_file_to_last_valid_pos());
  EXPECT_EQ(file_size(path), whole.size());  // a clean end: nothing to cut

  write_file(path, Bytes(whole.begin(), whole.end() - 4));  // the End is torn
  JournalReader torn = *JournalReader::open(path, FileOps::system());
  MarkerRead m;
  while ((m = *torn.next()).kind == MarkerRead::Kind::Marker) {
  }
  EXPECT_EQ(m.kind, MarkerRead::Kind::Torn);
  EXPECT_EQ(torn.last_valid_position(), whole.size() - kEndSize);
  ASSERT_TRUE(torn.maybe_truncate_file_to_last_valid_pos());
  EXPECT_EQ(file_size(path), whole.size() - kEndSize);
}

// The size taken before a torn tail is cut is asked of the reader's calls too: when it
// fails, nothing is set aside or cut.
TEST(JournalBatchReaderTest, FailedSizeBeforeTheCutIsIoAndLeavesTheFile) {
  TempDir dir;
  const std::string path = dir.file("0.jnl");
  Bytes bytes = concat({first_batch(), second_batch()});
  bytes.resize(bytes.size() - 3);
  write_file(path, bytes);
  auto ops = std::make_shared<FailingFileOps>();
  ops->fail(FileOp::Fstat, EIO, 1);  // the open's is the first
  const ReadAll got = read_all(path, JournalMode::Active, ops);
  ASSERT_TRUE(got.error);
  ASSERT_NE(got.error->get_if<IoError>(), nullptr) << got.error->debug();
  EXPECT_EQ(got.error->get_if<IoError>()->code, EIO);
  EXPECT_EQ(read_file(path), bytes);
  EXPECT_FALSE(std::filesystem::exists(path + ".corrupt"));
  EXPECT_EQ(ops->count(FileOp::Ftruncate), 0u);
}

TEST(JournalBatchReaderTest, FailedTruncationIsIo) {
  TempDir dir;
  const std::string path = dir.file("0.jnl");
  Bytes bytes = first_batch();
  bytes.resize(bytes.size() + 64);
  write_file(path, bytes);
  auto ops = std::make_shared<FailingFileOps>();
  ops->fail(FileOp::Ftruncate, EIO, 0, FailingFileOps::kAlways);
  const ReadAll got = read_all(path, JournalMode::Active, ops);
  EXPECT_EQ(got.batches.size(), 1u);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->get_if<IoError>()->code, EIO);
  EXPECT_EQ(read_file(path), bytes);
}

// Every truncation and every single-byte change of a small real journal reads back as a
// prefix of its batches, each whole and right, or as an error; the reader never crashes and
// never invents a batch.
TEST(JournalBatchReaderTest, EveryTruncationAndByteFlipGivesAPrefixOrAnError) {
  const std::vector<Bytes> batches = {first_batch(), second_batch(), batch_of({clear_marker(4)}, 12)};
  const Bytes whole = concat({batches[0], batches[1], batches[2]});
  TempDir dir;
  const std::string path = dir.file("0.jnl");
  auto check = [&](const Bytes& bytes, JournalMode mode) {
    write_file(path, bytes);
    const ReadAll got = read_all(path, mode);
    ASSERT_LE(got.batches.size(), batches.size());
    if (!got.batches.empty()) {
      EXPECT_EQ(got.batches[0].items.size(), 2u);
    }
    if (got.batches.size() > 1) {
      EXPECT_EQ(str(got.batches[1].items.at(0).value), std::string(5000, 'x'));
    }
    if (got.batches.size() > 2) {
      EXPECT_EQ(got.batches[2].cleared_keyspaces, std::vector<uint64_t>{4});
    }
    if (!got.error) {
      size_t end = 0;
      for (size_t i = 0; i < got.batches.size(); ++i) end += batches[i].size();
      EXPECT_EQ(file_size(path), mode == JournalMode::Active ? end : bytes.size());
    }
  };
  for (size_t n = 0; n <= whole.size(); ++n) {
    SCOPED_TRACE("truncated to " + std::to_string(n));
    check(Bytes(whole.begin(), whole.begin() + long(n)), JournalMode::Active);
    check(Bytes(whole.begin(), whole.begin() + long(n)), JournalMode::Sealed);
  }
  for (size_t i = 0; i < whole.size(); ++i) {
    for (const uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
      SCOPED_TRACE("byte " + std::to_string(i));
      Bytes bytes = whole;
      bytes[i] ^= mask;
      check(bytes, JournalMode::Active);
    }
  }
}

}  // namespace
}  // namespace quelm::ostrel::journal::reader_test
