// The listings of the handle: the id lookups over the namespace and payload indexes (offset and
// limit over valid entries only, the state flag, the scan counter), records_for_namespace (the
// re-check, the fallback scan only without a state record, the byte order of keys), list (its
// candidate source, cursor rule and post-filters), count, list_namespaces and delete_by_filter.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/id128.h"
#include "base/log.h"
#include "db/derived_index_state.h"
#include "db/record_listing.h"
#include "model/metrics.h"
#include "record_api_test_util.h"

namespace quelm::testing::record_listing_test {
namespace {

using Call = FailingBackend::Call;

constexpr uint64_t T0 = kRecordClockStart;

// Encodes an id as an index value: 16 bytes, lowest byte first. Another size cuts the end off or
// pads it with 0x7f. With 15 bytes the id 99 loses only a zero byte, so a reader that did not
// check the length would still return 99.
std::string id_bytes(u128 id, size_t size = 16) {
  const auto le = u128_to_le_bytes(id);
  std::string out(reinterpret_cast<const char*>(le.data()), 16);
  out.resize(size, '\x7f');
  return out;
}

// Writes to the store beneath the failure hooks and without any of the handle's own bookkeeping.
// This is how entries get into an index that no put would write.
void put_raw(RecordHandle& h, BackendPartition p, std::string key, std::string value) {
  ASSERT_TRUE(h.backend->inner().put(p, key, value).has_value());
}

// Removes the record which says that the derived indexes have been built. The index entries
// themselves stay as they are.
void drop_derived_state(RecordHandle& h) {
  ASSERT_TRUE(h.backend->inner().del(BackendPartition::InternalMetadata, kDerivedIndexStateKey).has_value());
}

// Keeps the order of the records, so comparing the result also checks how they were sorted.
std::vector<std::string> keys_of(const std::vector<MemoryRecord>& records) {
  std::vector<std::string> out;
  for (const MemoryRecord& r : records) out.push_back(r.key);
  return out;
}

MemoryInput tagged(std::string key, Metadata metadata, std::string payload = "text") {
  MemoryInput in = input_of("main", std::move(key), std::move(payload));
  in.metadata = std::move(metadata);
  return in;
}

TEST(IdLookupTest, OffsetAndLimitCountOnlySixteenByteValues) {
  RecordHandle h = open_record_handle();
  // Ten valid entries k0..k9 (id = position + 1), with a 15- and a 17-byte value among them.
  for (int i = 0; i < 10; ++i) {
    // The length is given because a zero byte separates the namespace from the key; as a plain C
    // string the text would end after "ns".
    put_raw(h, BackendPartition::NamespaceIndex, std::string("ns\0k", 4) + char('0' + i), id_bytes(u128(i + 1)));
  }
  // The two values of the wrong length sort right after k0 and k1. If they counted, offset 2 would
  // skip k0 and k0x, and the first row would start at id 2 instead of 3.
  put_raw(h, BackendPartition::NamespaceIndex, std::string("ns\0k0x", 6), id_bytes(99, 15));
  put_raw(h, BackendPartition::NamespaceIndex, std::string("ns\0k1x", 6), id_bytes(98, 17));
  // "nsx" begins with "ns" but has no zero byte after it, so a prefix of namespace plus zero byte
  // leaves it out.
  put_raw(h, BackendPartition::NamespaceIndex, std::string("nsx\0k", 5), id_bytes(97));  // another namespace
  const StorageEngine& e = *engine_of(*h);

  struct Case {
    uint64_t offset;
    std::optional<uint64_t> limit;
    std::vector<u128> ids;
  };
  const Case cases[] = {
      {2, 3, {3, 4, 5}},
      {0, 2, {1, 2}},
      {8, 5, {9, 10}},
      {20, 3, {}},
      {0, std::nullopt, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
  };
  for (const Case& c : cases) {
    // The counter belongs to the whole process, so the difference is checked. Each lookup adds
    // exactly one, even the row whose offset lies past the end and that returns nothing.
    const uint64_t scans = metrics::DERIVED_PREFIX_SCANS_TOTAL.load();
    const IndexedIds got = indexed_ids_by_namespace(e, "ns", c.offset, c.limit).value();
    EXPECT_EQ(got.ids, c.ids) << c.offset;
    EXPECT_TRUE(got.state_recorded);
    EXPECT_EQ(metrics::DERIVED_PREFIX_SCANS_TOTAL.load(), scans + 1);
  }
  drop_derived_state(h);
  // The flag reports only whether the state record exists and does not depend on what was found.
  // Opening the handle had already left one, which is why the flag was true above without any put.
  EXPECT_FALSE(indexed_ids_by_namespace(e, "ns", 0, 1).value().state_recorded);
}

TEST(IdLookupTest, FilterLookupWalksOneValueAndRefusesAList) {
  RecordHandle h = open_record_handle();
  h->put(tagged("b", {{"c", Value::string("x")}})).value();
  h->put(tagged("a", {{"c", Value::string("x")}})).value();
  h->put(tagged("z", {{"c", Value::string("y")}})).value();
  const StorageEngine& e = *engine_of(*h);
  // "b" was written first, yet "a" comes first: ids come in the order of the keys in the index,
  // not in the order of writing. With offset 1 it is therefore "a" that is skipped.
  EXPECT_EQ(indexed_ids_by_filter(e, "main", "c", Value::string("x"), 0, std::nullopt).value().ids,
            (std::vector<u128>{memory_node_id("main", "a"), memory_node_id("main", "b")}));
  EXPECT_EQ(indexed_ids_by_filter(e, "main", "c", Value::string("x"), 1, 5).value().ids,
            (std::vector<u128>{memory_node_id("main", "b")}));
  // A list cannot be made into an index key, so the lookup fails instead of returning an empty
  // result that would look like "no match".
  const auto list = indexed_ids_by_filter(e, "main", "c", Value::list_string({"x"}), 0, 1);
  ASSERT_FALSE(list.has_value());
  EXPECT_NE(list.error().message().find("Cannot encode list value as scalar index key"), std::string::npos);
}

TEST(RecordsForNamespaceTest, SortsByKeyBytesDropsRepeatsExpiredAndStaleEntries) {
  RecordHandle h = open_record_handle();
  for (const char* key : {"ab", "a", "B"}) h->put(input_of("main", key)).value();
  MemoryInput brief = input_of("main", "gone");
  brief.ttl_ms = 5;
  h->put(brief).value();
  h->put(input_of("other", "x")).value();
  // A repeated id, an entry whose node was deleted, an entry pointing into another namespace.
  put_raw(h, BackendPartition::NamespaceIndex, std::string("main\0zz", 7), id_bytes(memory_node_id("main", "a")));
  put_raw(h, BackendPartition::NamespaceIndex, std::string("main\0del", 8), id_bytes(memory_node_id("main", "del")));
  put_raw(h, BackendPartition::NamespaceIndex, std::string("main\0o", 6), id_bytes(memory_node_id("other", "x")));
  // "gone" lives for 5 ms, so at T0 + 6 it has expired, while its index entry and node may still
  // be there.
  g_record_clock_ms = T0 + 6;

  const uint64_t fallbacks = metrics::DERIVED_FULL_SCAN_FALLBACKS_TOTAL.load();
  // Keys are ordered by their bytes, so "B" (0x42) comes before "a" (0x61), and "a" before the
  // longer "ab". The extra entries add neither a second "a" nor the record of the other namespace.
  EXPECT_EQ(keys_of(h->records_for_namespace("main", {}).value()), (std::vector<std::string>{"B", "a", "ab"}));
  EXPECT_TRUE(h->records_for_namespace("empty", {}).value().empty());
  // The state record exists, so even the empty namespace is answered from the index without a scan
  // of all nodes.
  EXPECT_EQ(metrics::DERIVED_FULL_SCAN_FALLBACKS_TOTAL.load(), fallbacks);
}

TEST(RecordsForNamespaceTest, ScansAllNodesOnlyWhenNothingMatchedAndNoStateExists) {
  RecordHandle h = open_record_handle();
  // Only the nodes are stored. The namespace index is empty, so it cannot list either record.
  store_node_only(*h, make_record("main", "k1", "one"));
  store_node_only(*h, make_record("main", "k2", "two"));
  const uint64_t fallbacks = metrics::DERIVED_FULL_SCAN_FALLBACKS_TOTAL.load();
  // With the state record the empty index is believed.
  EXPECT_TRUE(h->records_for_namespace("main", {}).value().empty());
  EXPECT_EQ(metrics::DERIVED_FULL_SCAN_FALLBACKS_TOTAL.load(), fallbacks);

  drop_derived_state(h);
  EXPECT_EQ(keys_of(h->records_for_namespace("main", {}).value()), (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(metrics::DERIVED_FULL_SCAN_FALLBACKS_TOTAL.load(), fallbacks + 1);
  EXPECT_TRUE(h->records_for_namespace("none", {}).value().empty());
  // A scan that finds nothing counts as well: without the state record, each lookup that matches
  // nothing in the index goes through all nodes.
  EXPECT_EQ(metrics::DERIVED_FULL_SCAN_FALLBACKS_TOTAL.load(), fallbacks + 2);

  // An index that lists only some records is taken as it is: no fallback.
  put_raw(h, BackendPartition::NamespaceIndex, std::string("main\0k2", 7), id_bytes(memory_node_id("main", "k2")));
  // One matching entry is enough to rule out the fallback, so k1 is left out although its node
  // exists.
  EXPECT_EQ(keys_of(h->records_for_namespace("main", {}).value()), (std::vector<std::string>{"k2"}));
  EXPECT_EQ(metrics::DERIVED_FULL_SCAN_FALLBACKS_TOTAL.load(), fallbacks + 2);
}

TEST(RecordsForNamespaceTest, TheSmallestFilterFieldChoosesTheIndexAndTheRestFilter) {
  RecordHandle h = open_record_handle();
  h->put(tagged("1", {{"a", Value::string("x")}, {"b", Value::string("y")}})).value();
  h->put(tagged("2", {{"a", Value::string("x")}, {"b", Value::string("n")}})).value();
  h->put(tagged("3", {{"a", Value::string("n")}, {"b", Value::string("y")}})).value();
  // The index entry for a = "x" leads to records 1 and 2. The filter on b is then tested on the
  // records themselves and removes 2.
  EXPECT_EQ(keys_of(h->records_for_namespace("main", {{"a", Value::string("x")}, {"b", Value::string("y")}}).value()),
            (std::vector<std::string>{"1"}));
  // The list sits on "a", the smaller field name, and the call fails although "b" could have been
  // looked up. The index field is chosen by its name and not by whether its value can be a key.
  const auto listed = h->records_for_namespace("main", {{"a", Value::list_string({"x"})}, {"b", Value::string("y")}});
  ASSERT_FALSE(listed.has_value());
  EXPECT_NE(listed.error().message().find("Cannot encode list value as scalar index key"), std::string::npos);
}

// Lets quarantined records through, so that a test sees a record dropped only by the option it
// sets itself.
MemoryListOptions page_of(uint64_t limit, std::optional<uint64_t> cursor = std::nullopt) {
  MemoryListOptions o;
  o.limit = limit;
  o.cursor = cursor;
  o.include_quarantined = true;
  return o;
}

TEST(ListTest, TheCursorFollowsTheIndexWindow) {
  RecordHandle h = open_record_handle();
  for (const char* key : {"a", "b", "c"}) h->put(input_of("main", key)).value();

  // A limit of 0 gives an empty page without a cursor, so a caller that pages until the cursor is
  // gone stops at once.
  const MemoryListPage none = h->list("main", page_of(0)).value();
  EXPECT_TRUE(none.records.empty());
  EXPECT_EQ(none.next_cursor, std::nullopt);

  const MemoryListPage full = h->list("main", page_of(3)).value();
  EXPECT_EQ(keys_of(full.records), (std::vector<std::string>{"a", "b", "c"}));
  // The page is full, so a cursor is given although nothing follows; the listing does not look
  // ahead. The caller learns of the end from the next page, which is empty and has no cursor.
  EXPECT_EQ(full.next_cursor, 3u);
  const MemoryListPage after = h->list("main", page_of(3, 3)).value();
  EXPECT_TRUE(after.records.empty());
  EXPECT_EQ(after.next_cursor, std::nullopt);

  const MemoryListPage second = h->list("main", page_of(2, 2)).value();
  EXPECT_EQ(keys_of(second.records), (std::vector<std::string>{"c"}));
  // From position 2 only one id is left for a limit of 2. The window came up short, which marks
  // the end.
  EXPECT_EQ(second.next_cursor, std::nullopt);
  EXPECT_TRUE(h->list("main", page_of(2, 50)).value().records.empty());
  // The largest cursor plus the limit of 2 would wrap round to 1 and send the caller back to the
  // start. The page must end the listing instead.
  EXPECT_EQ(h->list("main", page_of(2, std::numeric_limits<uint64_t>::max())).value().next_cursor, std::nullopt);
}

TEST(ListTest, PostFiltersShortenAPageButKeepItsCursor) {
  RecordHandle h = open_record_handle();
  // Each record has one property that one of the options below removes: "a" is quarantined, "b"
  // has low confidence, "c" becomes valid only at T0 + 1000, and "d" is superseded by "e".
  MemoryInput q = input_of("main", "a");
  q.quarantine = true;
  h->put(q).value();
  MemoryInput low = input_of("main", "b");
  low.confidence = 0.2f;
  h->put(low).value();
  MemoryInput late = input_of("main", "c");
  late.valid_at_ms = T0 + 1000;
  h->put(late).value();
  h->put(input_of("main", "d")).value();
  h->put(input_of("main", "e")).value();
  // Superseding "d" also ends its validity, so it drops out of the as_of and window rows as well
  // as the one that excludes superseded records.
  ASSERT_TRUE(h->supersede("main", "d", "e").has_value());

  struct Case {
    const char* name;
    MemoryListOptions options;
    std::vector<std::string> keys;
  };
  // Starts from the page of four that all rows share, so a row states only the option it is about.
  auto with = [](auto set) {
    MemoryListOptions o = page_of(4);
    set(o);
    return o;
  };
  // The page covers a to d; "e" lies beyond it and does not move up when a filter drops a record.
  // In the window row "c" stays, because it starts exactly at the window's first millisecond.
  const Case cases[] = {
      {"all", page_of(4), {"a", "b", "c", "d"}},
      {"quarantine", with([](auto& o) { o.include_quarantined = false; }), {"b", "c", "d"}},
      {"confidence", with([](auto& o) { o.min_confidence = 0.5f; }), {"a", "c", "d"}},
      {"as_of", with([](auto& o) { o.as_of_ms = T0 + 999; }), {"a", "b"}},
      {"window", with([](auto& o) { o.valid_window = ValidWindow{T0 + 1000, T0 + 2000}; }), {"a", "b", "c"}},
      {"superseded", with([](auto& o) { o.exclude_superseded = true; }), {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    const MemoryListPage page = h->list("main", c.options).value();
    EXPECT_EQ(keys_of(page.records), c.keys) << c.name;
    // The cursor counts the ids taken from the index and not the records kept. If it counted the
    // three records left after a filter, the next page would start at 3 and bring "d" again.
    EXPECT_EQ(page.next_cursor, 4u) << c.name;
  }
}

TEST(ListTest, RefusesBadWindowsAndConfidences) {
  RecordHandle h = open_record_handle();
  struct Case {
    std::optional<ValidWindow> window;
    std::optional<float> confidence;
    const char* error;  // null: accepted
  };
  // A window needs a start strictly below its end, so 5 to 5 is refused and 4 to 5 is the shortest
  // one accepted. The bounds of the confidence, 0 and 1, are themselves allowed.
  const Case cases[] = {
      {ValidWindow{5, 5}, {}, "valid_window.from_ms (5) must be < valid_window.to_ms (5)"},
      {ValidWindow{6, 5}, {}, "valid_window.from_ms (6) must be < valid_window.to_ms (5)"},
      {{}, std::nanf(""), "SEARCH_OPTIONS_INVALID: min_confidence must be finite and within [0, 1]"},
      {{}, -0.01f, "SEARCH_OPTIONS_INVALID: min_confidence must be finite and within [0, 1]"},
      {{}, 1.01f, "SEARCH_OPTIONS_INVALID: min_confidence must be finite and within [0, 1]"},
      {{}, std::numeric_limits<float>::infinity(), "SEARCH_OPTIONS_INVALID: min_confidence must be finite"},
      {{}, 0.0f, nullptr},
      {{}, 1.0f, nullptr},
      {ValidWindow{4, 5}, {}, nullptr},
  };
  for (const Case& c : cases) {
    MemoryListOptions o = page_of(1);
    o.valid_window = c.window;
    o.min_confidence = c.confidence;
    const auto page = h->list("main", o);
    if (!c.error) {
      EXPECT_TRUE(page.has_value()) << page.error().message();
      continue;
    }
    ASSERT_FALSE(page.has_value()) << c.error;
    EXPECT_TRUE(page.error().is<err::InvalidInput>());
    // The text is searched for and not compared whole, which lets the infinity row give just the
    // beginning of the message.
    EXPECT_NE(page.error().message().find(c.error), std::string::npos) << page.error().message();
  }
  MemoryListOptions reserved = page_of(1);
  // Here a reserved attribute is refused outright, where the bare matcher simply finds no such
  // field.
  reserved.filters["__quelm_key"] = Value::string("x");
  EXPECT_FALSE(h->list("main", reserved).has_value());
  // The characters are all allowed in a namespace, so it is the length of 129 that is refused.
  EXPECT_FALSE(h->list(std::string(129, 'n'), page_of(1)).has_value());
}

TEST(ListTest, OperatorItemsReplaceTheEqualityFilters) {
  RecordHandle h = open_record_handle();
  h->put(tagged("1", {{"n", Value::integer(1)}, {"t", Value::string("x")}})).value();
  h->put(tagged("2", {{"n", Value::integer(5)}, {"t", Value::string("y")}})).value();
  h->put(tagged("3", {{"t", Value::string("x")}})).value();
  h->put(tagged("4", {{"n", Value::integer(9)}, {"t", Value::list_string({"x", "z"})}})).value();

  MemoryListOptions o = page_of(10);
  // Alone this filter would select record 2. The result below has 1 and 4 and not 2, which shows
  // that only the items were applied.
  o.filters["t"] = Value::string("y");  // ignored once items are given
  o.filter_ops = std::vector<MemoryFilterItem>{{"n", FilterOp::Neq, Value::integer(5)}};
  EXPECT_EQ(keys_of(h->list("main", o).value().records), (std::vector<std::string>{"1", "4"}));  // 3 lacks n
  o.filter_ops = std::vector<MemoryFilterItem>{{"n", FilterOp::Gt, Value::integer(0)},
                                               {"t", FilterOp::Eq, Value::string("x")}};
  // Record 3 has the right t but lacks n, and the t of record 4 is a list, which does not equal
  // the string "x" although it contains it.
  EXPECT_EQ(keys_of(h->list("main", o).value().records), (std::vector<std::string>{"1"}));
  // A list operand has no index entry: the namespace is walked and the list compared whole.
  o.filter_ops = std::vector<MemoryFilterItem>{{"t", FilterOp::Eq, Value::list_string({"x", "z"})}};
  EXPECT_EQ(keys_of(h->list("main", o).value().records), (std::vector<std::string>{"4"}));
  MemoryListOptions listed = page_of(10);
  // The plain filters accept a list as well, although records_for_namespace refuses one. The
  // listing then walks the namespace and compares the values.
  listed.filters["t"] = Value::list_string({"x", "z"});
  EXPECT_EQ(keys_of(h->list("main", listed).value().records), (std::vector<std::string>{"4"}));
}

// Chunks below the engine's incremental threshold, so that every record is indexed for reads
// by the batch insert itself on this backend kind.
Config small_chunks() {
  Config c;
  c.batch_size = 500;
  return c;
}

TEST(ListTest, CountPagesPastFilteredWindows) {
  RecordHandle h = open_record_handle(small_chunks());
  std::vector<MemoryInput> inputs;
  // The values 0 to 4 of n occur 500 times each. The keys are padded to four digits, so their byte
  // order is the order of the numbers.
  for (int i = 0; i < 2500; ++i) inputs.push_back(tagged(fmt::format("k{:04}", i), {{"n", Value::integer(i % 5)}}));
  h->put_batch(inputs).value();
  MemoryInput brief = input_of("main", "brief");
  // Sorts before every "k" key and has expired by T0 + 1. The first page of 1000 ids therefore
  // keeps only 999 records, and counting must still go on to the next page.
  brief.ttl_ms = 0;
  h->put(brief).value();
  g_record_clock_ms = T0 + 1;
  EXPECT_EQ(h->count("main", std::nullopt).value(), 2500u);  // the expired record is not counted
  // Only non-Eq items: every page of 1000 ids loses records and still leads to the next.
  EXPECT_EQ(h->count("main", std::vector<MemoryFilterItem>{{"n", FilterOp::Gte, Value::integer(3)}}).value(), 1000u);
  EXPECT_EQ(h->count("main", std::vector<MemoryFilterItem>{{"n", FilterOp::Eq, Value::integer(3)}}).value(), 500u);
  // A namespace that does not exist counts as 0 and is not an error.
  EXPECT_EQ(h->count("none", std::nullopt).value(), 0u);
}

TEST(ListNamespacesTest, FromTheNamespaceIndexElseFromTheNodes) {
  RecordHandle h = open_record_handle();
  EXPECT_TRUE(h->list_namespaces().value().empty());
  store_node_only(*h, make_record("zeta", "k", "x"));
  store_node_only(*h, make_record("alpha", "k", "x"));
  store_node_only(*h, make_record("alpha", "j", "x"));
  // The index is still empty here, so the names come from the nodes: sorted, and "alpha" once for
  // its two records.
  EXPECT_EQ(h->list_namespaces().value(), (std::vector<std::string>{"alpha", "zeta"}));

  MemoryInput brief = input_of("late", "k");
  brief.ttl_ms = 0;
  h->put(brief).value();
  h->put(input_of("Main", "k")).value();
  // Neither of the two raw entries may turn up as a name: the first has no zero byte that would
  // end a namespace, and the second has a namespace that is not valid UTF-8.
  put_raw(h, BackendPartition::NamespaceIndex, "no-zero-byte", id_bytes(1));
  put_raw(h, BackendPartition::NamespaceIndex, std::string("\xff\xfe\0k", 4), id_bytes(2));
  g_record_clock_ms = T0 + 1;
  // Once the index holds keys, it alone answers: an expired record's namespace stays listed.
  EXPECT_EQ(h->list_namespaces().value(), (std::vector<std::string>{"Main", "late"}));
  // A listed name is no promise of records: the only one in "late" has expired.
  EXPECT_TRUE(h->list("late", page_of(5)).value().records.empty());
}

TEST(ListNamespacesTest, NamesThatBeginOthersAreEachListedOnce) {
  // A namespace is skipped past by one seek: the names that begin with another one, with
  // every byte a name may hold after it, must still be found, each once, however many records
  // each has.
  RecordHandle h = open_record_handle();
  // Written in byte order, since the result is compared with this list as it stands. After "a" the
  // seek has to land just behind its zero byte; a jump past everything that begins with "a" would
  // arrive at "b" and lose eight names.
  const std::vector<std::string> names{"a", "a-", "a-b", "a.b", "a/c", "a0", "aA", "a_", "ab", "b"};
  std::vector<MemoryInput> inputs;
  for (const std::string& ns : names) {
    for (int i = 0; i < 3; ++i) inputs.push_back(input_of(ns, fmt::format("k{}", i)));
  }
  h->put_batch(inputs).value();
  EXPECT_EQ(h->list_namespaces().value(), names);
  // Unlike expiry, deletion removes the index entries, so the name disappears with its last
  // record. Its neighbours "a-" and "a.b" must stay.
  h->delete_("a-b", "k0").value();
  h->delete_("a-b", "k1").value();
  h->delete_("a-b", "k2").value();
  std::vector<std::string> left = names;
  std::erase(left, "a-b");
  EXPECT_EQ(h->list_namespaces().value(), left);
}

TEST(DeleteByFilterTest, CollectsThenDeletesReportingProgressAndAuditing) {
  RecordHandle h = open_record_handle(small_chunks());
  std::vector<MemoryInput> inputs;
  // 2500 records match and 100 do not, so the matching keys fill five pages of 500 and the rest
  // must survive.
  for (int i = 0; i < 2600; ++i) {
    inputs.push_back(tagged(fmt::format("k{:04}", i), {{"g", Value::string(i < 2500 ? "old" : "new")}}));
  }
  h->put_batch(inputs).value();
  // Started after the batch insert, so it holds only what the deletion logs.
  ScopedLogCapture log;
  const std::vector<MemoryFilterItem> old_items{{"g", FilterOp::Eq, Value::string("old")}};
  // The keys are collected by pages of 500 in one walk of the payload index: paging through
  // list() walked it again from the start for each of the five pages.
  int walks = 0;
  // The failure hook serves as an observer: it never returns an error and only counts scans of the
  // payload index, of both kinds. It is removed right after the call, so later lookups do not add
  // to the count.
  h.backend->fault = [&walks](Call call, BackendPartition p, std::string_view) -> std::optional<Error> {
    if (p == BackendPartition::PayloadIndex && (call == Call::ScanPrefix || call == Call::Scan)) ++walks;
    return std::nullopt;
  };
  EXPECT_EQ(h->delete_by_filter("main", old_items).value(), 2500u);
  h.backend->clear_failures();
  EXPECT_EQ(walks, 1);
  const auto progress = log.find("delete_by_filter: progress checkpoint");
  // The checkpoints report on the way; the full number is returned and written to the audit log.
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(h->count("main", std::nullopt).value(), 100u);
  // Running it again finds nothing, which is a success with 0 records and still gets its own audit
  // line.
  EXPECT_EQ(h->delete_by_filter("main", old_items).value(), 0u);
  const std::vector<std::string> audit = audit_lines(h);
  // Guards the size() - 2 below, which would wrap round to a huge index if there were fewer lines.
  ASSERT_GE(audit.size(), 2u);
  EXPECT_EQ(audit[audit.size() - 2], "delete_by_filter ok main/N/A 2500 records");
  EXPECT_EQ(audit.back(), "delete_by_filter ok main/N/A 0 records");
  // After thousands of deletions the indexes must still equal what a rebuild from the remaining
  // 100 records gives.
  expect_families_equal_rebuild(*h);
}

TEST(DeleteByFilterTest, RefusesWithoutItemsAndOnAReadOnlyHandle) {
  RecordHandle h = open_record_handle();
  h->put(input_of("main", "k")).value();
  // Elsewhere an empty item list matches every record, as in count or the bare matcher. Here it is
  // refused, because the same reading would delete the whole namespace.
  const auto empty = h->delete_by_filter("main", {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(),
            "Invalid input: delete_by_filter requires at least one filter item to prevent accidental "
            "full-namespace deletion. Use delete() to remove individual records.");
  Embedded ro = reopen_read_only(h);
  // The item is well formed, so the refusal comes from the handle being read-only and not from the
  // filter.
  const auto refused = ro.delete_by_filter("main", {{"g", FilterOp::Eq, Value::string("x")}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), read_only_handle_error().message());
}

}  // namespace
}  // namespace quelm::testing::record_listing_test
