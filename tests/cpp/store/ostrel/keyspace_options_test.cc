// Stored keyspace options: the exact bytes of every default value and key, the decoders'
// answers to short, damaged and trailing input, and the entries a keyspace's creation stores.
#include "store/ostrel/keyspace_options.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "store/ostrel/meta_keyspace.h"
#include "testing/hex.h"

namespace quelm::ostrel::keyspace_options_test {
namespace {

using quelm::testing::bytes_of_hex;
using quelm::testing::hex;

// Gives upper-case byte pairs separated by spaces, the form in which the expected values below are
// written.
std::string hex_of(const Bytes& b) { return hex(as_chars(b)); }
Bytes from_hex(std::string_view h) {
  const std::string s = bytes_of_hex(h);
  return Bytes(s.begin(), s.end());
}

// Option name -> value hex, for the entries of keyspace `id`.
std::map<std::string, std::string> stored(uint64_t id, const CreateOptions& o) {
  std::map<std::string, std::string> out;
  // Going through keyspace_entries checks the list that creation stores, not the single encoders.
  for (const auto& [key, value] : keyspace_entries(id, "ks", o)) {
    const std::string k(as_chars(key));
    // An option key is the tag byte 'c' (0x63), eight id bytes and then the option name, so the
    // name starts at offset 9. The other key here is the name key, which starts with 0x6E and has
    // no option text, hence the placeholder.
    out[k[0] == 'c' ? k.substr(9) : "<name>"] = hex_of(value);
  }
  return out;
}

// The bytes are spelled out instead of being computed with the encoders, so a format change fails
// here even if encoder and decoder change together.
TEST(KeyspaceOptionsTest, DefaultsAreStoredAsTheseBytes) {
  const CreateOptions o;
  EXPECT_EQ(o.filter_policy.entries().size(), 2u);
  EXPECT_EQ(o.data_block_compression_policy.entries().size(), 3u);
  EXPECT_FALSE(o.kv_separation_opts);
  EXPECT_EQ(o.compaction_strategy->get_name(), "LeveledCompaction");

  // A policy value starts with its entry count, and multi-byte numbers are little-endian. For
  // example, leveled_level_ratio_policy is 01 followed by the four bytes of the float 10.0.
  const std::map<std::string, std::string> expected = {
      {"compaction_strategy", hex("LeveledCompaction")},
      {"data_block_compression_policy", "03 00 00 01"},
      {"data_block_hash_ratio_policy", "01 00 00 00 00"},
      {"data_block_restart_interval_policy", "02 0A 10"},
      {"data_block_size_policy", "01 00 10 00 00"},
      {"expect_point_read_hits", "00"},
      {"filter_block_partitioning_policy", "04 00 00 00 01"},
      {"filter_block_pinning_policy", "02 01 00"},
      {"filter_policy", "02 01 01 17 B7 D1 38 01 00 00 00 20 41"},
      {"index_block_compression_policy", "01 00"},
      {"index_block_partitioning_policy", "04 00 00 00 01"},
      {"index_block_pinning_policy", "03 01 01 00"},
      {"index_block_restart_interval_policy", "01 01"},
      {"level_count", "07"},
      {"leveled_l0_threshold", "04"},
      {"leveled_level_ratio_policy", "01 00 00 20 41"},
      {"leveled_target_size", "00 00 00 04 00 00 00 00"},
      {"manual_journal_persist", "00"},
      {"max_memtable_size", "00 00 00 04 00 00 00 00"},
      {"version", "03"},
      {"<name>", hex("ks")},
  };
  EXPECT_EQ(stored(1, o), expected);
  // The map above would merge entries with equal keys, so the list itself is counted too: 20
  // options and the name.
  EXPECT_EQ(keyspace_entries(1, "ks", o).size(), 21u);
}

// Separation adds the "blob" flag and one entry for each of the five fields set here, which takes
// the 21 default entries to 27.
TEST(KeyspaceOptionsTest, KeyValueSeparationAddsSixEntries) {
  CreateOptions o;
  o.kv_separation_opts = KvSeparationOptions{.file_target_size = 256 * 1024 * 1024,
                                             .separation_threshold = 1024,
                                             .staleness_threshold = 0.25f,
                                             .age_cutoff = 0.5f,
                                             .compression = store::CompressionType::Lz4};
  const auto entries = keyspace_entries(1, "ks", o);
  EXPECT_EQ(entries.size(), 27u);
  const auto s = stored(1, o);
  EXPECT_EQ(s.at("blob"), "01");
  // Floats are stored as their little-endian IEEE 754 bits: 0.5 is 0x3F000000, so the bytes are 00
  // 00 00 3F.
  EXPECT_EQ(s.at("blob_age_cutoff"), "00 00 00 3F");
  EXPECT_EQ(s.at("blob_compression"), "01");
  // 256 MiB is 0x10000000, stored in eight bytes. The threshold of 1024 (0x400) below takes only
  // four.
  EXPECT_EQ(s.at("blob_file_target_size"), "00 00 00 10 00 00 00 00");
  EXPECT_EQ(s.at("blob_separation_threshold"), "00 04 00 00");
  EXPECT_EQ(s.at("blob_staleness_threshold"), "00 00 80 3E");

  // Read back through the same keys, they give the options stored.
  const auto get = [&](std::string_view option) -> KeyspaceResult<std::optional<Bytes>> {
    // The lookup builds the full key for keyspace 1, so it also checks that reader and writer use
    // the same option names. An absent key gives an empty optional, not an error;
    // read_kv_separation decides what that means.
    const Bytes key = encode_config_key(1, option);
    for (const auto& [k, v] : entries) {
      if (k == key) return v;
    }
    return std::nullopt;
  };
  auto kv = read_kv_separation(get);
  ASSERT_TRUE(kv) << kv.error().debug();
  EXPECT_EQ(*kv, o.kv_separation_opts);
}

// Option keys start with 0x63 and the name key with 0x6E, so byte order puts the name last.
// "compaction_strategy" comes first only while separation is off, because the "blob" keys would
// sort before it.
TEST(KeyspaceOptionsTest, EntriesAreSortedOptionsBeforeTheName) {
  const auto entries = keyspace_entries(7, "ks", CreateOptions{});
  EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end()));
  EXPECT_EQ(entries.back().first, encode_name_key(7));
  EXPECT_EQ(entries.front().first, encode_config_key(7, "compaction_strategy"));
}

TEST(KeyspaceOptionsTest, KeysAreTagAndBigEndianId) {
  EXPECT_EQ(hex_of(encode_config_key(1, "version")), "63 00 00 00 00 00 00 00 01 " + hex("version"));
  // 258 is 0x0102, so the id ends in 01 02. Big-endian order is what makes byte comparison follow
  // the numbers: 255 ends in 00 FF and 256 in 01 00, while little-endian ids would sort the other
  // way round.
  EXPECT_EQ(hex_of(encode_name_key(258)), "6E 00 00 00 00 00 00 01 02");
  // Ids order keys: keyspace 256 sorts after keyspace 255.
  EXPECT_LT(encode_name_key(255), encode_name_key(256));
}

// What a decoder makes of a stored value: the entries, or the error's debug form.
template <class Policy>
std::string outcome(const KeyspaceResult<Policy>& r) {
  // Both outcomes become a string, so a single table can hold the results of decoders with
  // different policy types.
  if (!r) return r.error().debug();
  return "ok " + std::to_string(r->entries().size());
}

// Each row feeds one decoder a stored value. Input that ends before the announced count is met is
// an UnexpectedEof: "02 00 10 00 00" promises two four-byte sizes and holds one. Bytes after the
// last entry are ignored.
TEST(KeyspaceOptionsTest, DecodersAnswerEveryStoredShape) {
  const std::string eof = "Io(Os { code: 0, kind: UnexpectedEof, message: \"failed to fill whole buffer\" })";
  // Only this 34-character prefix is compared, through substr(0, 34), so the message text after
  // the error kind may change freely.
  const std::string invalid = "Io(Os { code: 0, kind: InvalidData";
  struct Case {
    const char* what;
    std::string got;
    std::string expected;
  };
  // The compression decoder wraps its errors in Storage(...), while the other policies report the
  // Io error directly. In the last row the no-filter entry takes a single byte, 00, and the next
  // entry takes six: 01, the kind and a four-byte float.
  const Case cases[] = {
      {"size policy one entry short", outcome(decode_block_size_policy(from_hex("02 00 10 00 00"))), eof},
      {"size policy, trailing byte ignored", outcome(decode_block_size_policy(from_hex("01 00 10 00 00 FF"))), "ok 1"},
      {"empty size policy", outcome(decode_block_size_policy({})), eof},
      {"count 0", outcome(decode_block_size_policy(from_hex("00"))).substr(0, 34), invalid},
      {"ratio policy short", outcome(decode_hash_ratio_policy(from_hex("01 00 00"))), eof},
      {"restart policy short", outcome(decode_restart_interval_policy(from_hex("03 0A 10"))), eof},
      {"bool policy short", outcome(decode_bool_policy(from_hex("02 01"))), eof},
      {"empty bool policy", outcome(decode_bool_policy({})), eof},
      {"compression short", outcome(decode_compression_policy(from_hex("02 00"))), "Storage(" + eof + ")"},
      {"compression tag 2", outcome(decode_compression_policy(from_hex("01 02"))),
       "Storage(InvalidTag((\"CompressionType\", 2)))"},
      {"filter entry 2", outcome(decode_filter_policy(from_hex("01 02"))).substr(0, 34), invalid},
      {"filter kind 2", outcome(decode_filter_policy(from_hex("01 01 02 00 00 20 41"))).substr(0, 34),
       invalid},
      {"filter float short", outcome(decode_filter_policy(from_hex("01 01 01 17 B7"))), eof},
      {"filter with no-filter entry", outcome(decode_filter_policy(from_hex("02 00 01 00 00 00 20 41"))), "ok 2"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the label tells which row failed.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

// Comparing whole policies covers the entry values and their order, which the counts in the table
// above do not.
TEST(KeyspaceOptionsTest, DecodersInvertEncoders) {
  const CreateOptions o;
  EXPECT_EQ(decode_block_size_policy(encode_policy(o.data_block_size_policy)).value(), o.data_block_size_policy);
  EXPECT_EQ(decode_hash_ratio_policy(encode_policy(o.data_block_hash_ratio_policy)).value(),
            o.data_block_hash_ratio_policy);
  EXPECT_EQ(decode_compression_policy(encode_policy(o.data_block_compression_policy)).value(),
            o.data_block_compression_policy);
  EXPECT_EQ(decode_restart_interval_policy(encode_policy(o.data_block_restart_interval_policy)).value(),
            o.data_block_restart_interval_policy);
  EXPECT_EQ(decode_bool_policy(encode_policy(o.index_block_pinning_policy)).value(), o.index_block_pinning_policy);
  EXPECT_EQ(decode_filter_policy(encode_policy(o.filter_policy)).value(), o.filter_policy);
  // Relies on the ratio list being the last pair of get_config(); a setting added after it would
  // break this lookup.
  const auto ratios = o.compaction_strategy->get_config().back().second;
  EXPECT_EQ(decode_ratio_list(ratios).value(), std::vector<float>{10.0f});
}

TEST(KeyspaceOptionsTest, ScalarsAndBooleanPolicyBytes) {
  // A boolean policy byte is true only when it is 1.
  EXPECT_EQ(decode_bool_policy(from_hex("03 01 02 00")).value().entries(), (std::vector<bool>{true, false, false}));
  // A stored bool is true only for exactly one byte 01. Another value or an extra byte reads as
  // false and not as an error.
  EXPECT_TRUE(decode_bool(from_hex("01")));
  EXPECT_FALSE(decode_bool(from_hex("02")));
  EXPECT_FALSE(decode_bool(from_hex("01 00")));
  // Unlike decode_bool, decode_u64 ignores what follows its eight bytes, so the trailing FF does
  // not matter: 0x04000000 is 67,108,864. Fewer than eight bytes is an error.
  EXPECT_EQ(decode_u64(from_hex("00 00 00 04 00 00 00 00 FF")).value(), 67'108'864u);
  EXPECT_FALSE(decode_u64(from_hex("00 00 00 04")));
  EXPECT_EQ(decode_compression_type(from_hex("02")).error().debug(), "Storage(InvalidTag((\"CompressionType\", 2)))");
}

TEST(KeyspaceOptionsTest, MissingSeparationSettingIsAnError) {
  CreateOptions o;
  o.kv_separation_opts = KvSeparationOptions{};
  const auto entries = keyspace_entries(1, "ks", o);
  const auto get = [&](std::string_view option) -> KeyspaceResult<std::optional<Bytes>> {
    // Hides one setting while the "blob" flag and the other four stay readable, so the keyspace
    // still says that separation is on.
    if (option == "blob_compression") return std::nullopt;
    const Bytes key = encode_config_key(1, option);
    for (const auto& [k, v] : entries) {
      if (k == key) return v;
    }
    return std::nullopt;
  };
  auto kv = read_kv_separation(get);
  ASSERT_FALSE(kv);
  // The error has to name the absent option, so that a damaged keyspace can be traced to its key.
  EXPECT_NE(kv.error().debug().find("blob_compression"), std::string::npos) << kv.error().debug();
}

TEST(KeyspaceOptionsTest, ApplyReplacesTheTableSettingsOnly) {
  auto base = store::lsm::Config::create("/tmp/x", {}, {}, FileOps::system()).value();
  CreateOptions o;
  // 9 and the level count 3 differ from the values that the base has to keep, 1 and 7, so copying
  // either one over would make the last two checks fail.
  o.index_block_restart_interval_policy = RestartIntervalPolicy(uint8_t{9});
  o.level_count = 3;
  // Set to true because the default is false, so the check below sees a value that was chosen
  // here.
  o.expect_point_read_hits = true;
  const auto applied = apply_to_base_config(base, o);
  EXPECT_EQ(applied.data_block_restart_interval_policy, o.data_block_restart_interval_policy);
  EXPECT_EQ(applied.filter_policy, o.filter_policy);
  EXPECT_EQ(applied.data_block_compression_policy, o.data_block_compression_policy);
  EXPECT_TRUE(applied.expect_point_read_hits);
  // The table reader needs index restart interval 1; the tree keeps 7 levels.
  EXPECT_EQ(applied.index_block_restart_interval_policy, base.index_block_restart_interval_policy);
  EXPECT_EQ(applied.level_count, base.level_count);
}

}  // namespace
}  // namespace quelm::ostrel::keyspace_options_test
