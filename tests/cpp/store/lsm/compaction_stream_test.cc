// The compaction stream: which versions survive the GC watermark, tombstone eviction at the
// last level, weak tombstones cancelling values, what the filter is shown and what its
// verdicts do, what the dropped callback hears, and errors of the input.
#include "store/lsm/compaction_stream.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>

#include "store/lsm/compaction_filter.h"
#include "store/lsm/tree_fixture.h"

namespace quelm::store::compaction_stream_test {
namespace {

using testing::entry;

// A stream input from a list; an entry with the key "ERR" is an error item.
class ListInput {
 public:
  explicit ListInput(std::vector<InternalValue> items) : items_(std::move(items)) {}
  IterItem next() {
    // The end is a success holding no entry, which `drain` tells apart from an error. The position
    // stays at the end, so further calls give the same answer.
    if (pos_ == items_.size()) return std::nullopt;
    InternalValue e = items_[pos_++];
    // The position has already moved past the marker, so the error is returned once and a later
    // call would go on with the entry after it.
    if (e.key.user_key.str() == "ERR") return store::fail(Error::unrecoverable());
    return e;
  }

 private:
  std::vector<InternalValue> items_;
  size_t pos_ = 0;
};

// Renders an entry as key:seqno:type=value, the form that every expectation below is written in. A
// tombstone has an empty value and so ends in "=", as in "b:1:T="; an indirection shows the
// letters Vb.
std::string show(const InternalValue& e) {
  return fmt::format("{}:{}:{}={}", e.key.user_key.str(), e.key.seqno, value_type_letters(e.key.value_type),
                     e.value.str());
}

// Keeps the dropped entries in the order they are reported, so the tests check the sequence as
// well as the set.
class Recorder final : public DroppedKvCallback {
 public:
  void on_dropped(const InternalValue& e) override { dropped.push_back(show(e)); }
  std::vector<std::string> dropped;
};

// Answers by key (Keep for others) and records every entry it is shown.
class KeyFilter final : public StreamFilter {
 public:
  // Verdicts are looked up by user key alone, so every version of a key that reaches the filter
  // gets the same answer.
  explicit KeyFilter(std::map<std::string, StreamFilterVerdict> verdicts) : verdicts_(std::move(verdicts)) {}
  StoreResult<StreamFilterVerdict> filter_item(const InternalValue& e) override {
    // Recorded before the lookup, so entries that get the default Keep show up in `seen` too.
    seen.push_back(show(e));
    const auto it = verdicts_.find(std::string(e.key.user_key.str()));
    return it == verdicts_.end() ? StreamFilterVerdict::keep() : it->second;
  }
  std::vector<std::string> seen;

 private:
  std::map<std::string, StreamFilterVerdict> verdicts_;
};

// `out` keeps what was emitted before an error, so a test can check both the partial output and
// the failure.
struct Drained {
  std::vector<std::string> out;
  bool failed = false;
};

// Runs a stream over `in` until it ends or fails. The settings are, in order, the watermark,
// whether to evict tombstones, the filter and the dropped callback; the last two are plain
// pointers that must stay valid during the call, and either may be null.
Drained drain(std::vector<InternalValue> in, CompactionStreamSettings settings) {
  CompactionStream<ListInput> stream(ListInput(std::move(in)), settings);
  Drained d;
  while (true) {
    IterItem item = stream.next();
    if (!item) {
      d.failed = true;
      break;
    }
    if (!*item) break;
    d.out.push_back(show(**item));
  }
  return d;
}

constexpr ValueType V = ValueType::Value;
constexpr ValueType T = ValueType::Tombstone;
constexpr ValueType W = ValueType::WeakTombstone;
constexpr ValueType I = ValueType::Indirection;

TEST(CompactionStreamTest, VersionsTombstonesAndWeakTombstones) {
  struct Case {
    const char* name;
    std::vector<InternalValue> in;
    SeqNo watermark;
    bool evict;
    std::vector<std::string> want;
    // What the callback must hear, in order. Evicted tombstones are absent from it: only the
    // versions they shadow are reported.
    std::vector<std::string> dropped;
  };
  // The watermark is compared with the older version, not the newest. With a at 10 and 5,
  // watermark 8 drops 5 although 10 lies above it, while watermark 5 keeps both because 5 is not
  // below 5. A weak tombstone vanishes together with a plain value under it, but stays when it
  // covers a tombstone or an indirection.
  const std::vector<Case> cases = {
      {"watermark 0 keeps every version", {entry("a", 10, "x"), entry("a", 5, "y"), entry("b", 1, "", T)}, 0, false,
       {"a:10:V=x", "a:5:V=y", "b:1:T="}, {}},
      {"an old version below the watermark goes", {entry("a", 10, "x"), entry("a", 5, "y"), entry("b", 3, "z")}, 8,
       false, {"a:10:V=x", "b:3:V=z"}, {"a:5:V=y"}},
      {"at the watermark it stays", {entry("a", 10, "x"), entry("a", 5, "y")}, 5, false, {"a:10:V=x", "a:5:V=y"}, {}},
      {"everything below the first old version goes",
       {entry("a", 10, "x"), entry("a", 7, "y"), entry("a", 6, "w"), entry("a", 2, "z")}, 8, false, {"a:10:V=x"},
       {"a:7:V=y", "a:6:V=w", "a:2:V=z"}},
      {"a tombstone over a value", {entry("a", 10, "", T), entry("a", 5, "y")}, 8, false, {"a:10:T="}, {"a:5:V=y"}},
      {"evicted at the last level", {entry("a", 10, "", T), entry("a", 5, "y")}, 8, true, {}, {"a:5:V=y"}},
      {"a lone tombstone stays", {entry("a", 10, "", T)}, 0, false, {"a:10:T="}, {}},
      {"a lone tombstone is evicted whatever its seqno", {entry("a", 10, "", T), entry("b", 99, "", W)}, 0, true, {},
       {}},
      // Above the watermark the tombstone is kept for snapshots; the value below it too.
      {"a tombstone above the watermark stays at the last level", {entry("a", 10, "", T), entry("a", 5, "y")}, 3, true,
       {"a:10:T=", "a:5:V=y"}, {}},
      {"a weak tombstone cancels a value", {entry("a", 10, "", W), entry("a", 5, "y"), entry("b", 1, "z")}, 8, false,
       {"b:1:V=z"}, {"a:5:V=y"}},
      {"a weak tombstone over a tombstone", {entry("a", 10, "", W), entry("a", 5, "", T)}, 8, false, {"a:10:W="},
       {"a:5:T="}},
      {"a weak tombstone over an indirection", {entry("a", 10, "", W), entry("a", 5, "ptr", I)}, 8, false,
       {"a:10:W="}, {"a:5:Vb=ptr"}},
      {"the input ends after the newest version", {entry("a", 10, "x")}, 8, true, {"a:10:V=x"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    // No filter is set, so each result comes from the watermark and eviction rules alone.
    const Drained d = drain(c.in, {c.watermark, c.evict, nullptr, &recorder});
    EXPECT_FALSE(d.failed);
    EXPECT_EQ(d.out, c.want);
    EXPECT_EQ(recorder.dropped, c.dropped);
  }
}

TEST(CompactionStreamTest, FilterVerdicts) {
  const std::vector<InternalValue> in = {entry("a", 10, "x"), entry("a", 5, "old"), entry("b", 9, "", T),
                                         entry("c", 8, "y"),  entry("d", 7, "z"),   entry("e", 6, "w")};
  // Covers three outcomes: a turns into a tombstone, c disappears without one, and d gets a new
  // value under its old seqno 7. The keys b and e have no verdict here.
  KeyFilter filter({{"a", StreamFilterVerdict::replace(T, Slice())},
                    {"c", StreamFilterVerdict::destroy()},
                    {"d", StreamFilterVerdict::replace(V, Slice(as_bytes(std::string_view("new"))))}});
  Recorder recorder;
  // The last level: a removed value becomes a tombstone and is evicted like any other.
  const Drained d = drain(in, {8, true, &filter, &recorder});
  EXPECT_FALSE(d.failed);
  EXPECT_EQ(d.out, (std::vector<std::string>{"d:7:V=new", "e:6:V=w"}));
  // Neither the drained old version of a nor the tombstone b was shown to the filter.
  EXPECT_EQ(filter.seen, (std::vector<std::string>{"a:10:V=x", "c:8:V=y", "d:7:V=z", "e:6:V=w"}));
  // The callback hears the original entry whenever the filter removes or replaces it, so d is
  // reported with "z" although d:7 is still in the output. The evicted tombstone b is not
  // reported.
  EXPECT_EQ(recorder.dropped, (std::vector<std::string>{"a:10:V=x", "a:5:V=old", "c:8:V=y", "d:7:V=z"}));

  // Without eviction the tombstone made by the filter is emitted, and it keeps the seqno 10 of the
  // value it replaces.
  KeyFilter again({{"a", StreamFilterVerdict::replace(T, Slice())}});
  EXPECT_EQ(drain({entry("a", 10, "x")}, {0, false, &again, nullptr}).out, (std::vector<std::string>{"a:10:T="}));
}

// The filter hook's mapping of a compaction filter's verdicts.
TEST(CompactionStreamTest, AdapterMapsVerdicts) {
  class ByValue final : public lsm::CompactionFilter {
   public:
    StoreResult<lsm::Verdict> filter(const lsm::ItemAccessor& item, const lsm::Context& context) override {
      EXPECT_TRUE(context.is_last_level);
      // A value that cannot be read makes the filter return that error at once, which the
      // indirection case below relies on.
      const std::string v(QUELM_TRY(item.value()).str());
      if (v == "remove") return lsm::Verdict::remove();
      if (v == "weak") return lsm::Verdict::remove_weak();
      if (v == "destroy") return lsm::Verdict::destroy();
      if (v == "replace") return lsm::Verdict::replace_value(Slice(as_bytes(std::string_view("replaced"))));
      if (v == "fail") return store::fail(Error::unrecoverable());
      return lsm::Verdict::keep();
    }
  };
  StreamFilterAdapter adapter(std::make_unique<ByValue>(), lsm::Context{true}, std::nullopt);
  // Eviction is off although the context says last level: the two are set separately, and the
  // tombstones for a and b must stay visible. The failure at f ends the stream only after the
  // entries before it came out.
  const Drained d = drain({entry("a", 1, "remove"), entry("b", 1, "weak"), entry("c", 1, "destroy"),
                           entry("d", 1, "replace"), entry("e", 1, "keep"), entry("f", 1, "fail")},
                          {0, false, &adapter, nullptr});
  EXPECT_EQ(d.out, (std::vector<std::string>{"a:1:T=", "b:1:W=", "d:1:V=replaced", "e:1:V=keep"}));
  EXPECT_TRUE(d.failed);

  // An indirection outside a blob tree cannot be read.
  StreamFilterAdapter plain(std::make_unique<ByValue>(), lsm::Context{true}, std::nullopt);
  EXPECT_TRUE(drain({entry("a", 1, "ptr", I)}, {0, false, &plain, nullptr}).failed);
  // With no filter inside, the adapter keeps everything, even the value "fail" that `ByValue`
  // would turn into an error.
  StreamFilterAdapter none(nullptr, lsm::Context{}, std::nullopt);
  EXPECT_EQ(drain({entry("a", 1, "fail")}, {0, false, &none, nullptr}).out, (std::vector<std::string>{"a:1:V=fail"}));
}

// The stream has to look past an entry before it can emit it, so an error met there takes the
// place of the entry being held.
TEST(CompactionStreamTest, AnErrorAfterAnEntryReplacesIt) {
  EXPECT_EQ(drain({entry("a", 10, "x"), entry("ERR", 1)}, {}).out, std::vector<std::string>{});
  // Here the error comes while older versions are being dropped: 5 is below the watermark 8, so
  // the stream reads on into the error and a:10 is never emitted.
  const Drained d = drain({entry("a", 10, "x"), entry("a", 5, "y"), entry("ERR", 1)}, {8, false, nullptr, nullptr});
  EXPECT_TRUE(d.failed);
  EXPECT_TRUE(d.out.empty());
}

}  // namespace
}  // namespace quelm::store::compaction_stream_test
