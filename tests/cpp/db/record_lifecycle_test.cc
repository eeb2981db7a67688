// The life-cycle rules of a write: time to live, start of validity, confidence with its
// derivation from parent records, and the raw quarantine read.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "db/record_lifecycle.h"
#include "record_api_test_util.h"

namespace quelm::testing::record_lifecycle_test {
namespace {

TEST(RecordLifecycleTest, TimeToLiveAndValidityStart) {
  const std::map<std::string, uint64_t> defaults = {{"main", 60'000}};
  // The middle value is the default of the namespace, used only when the input gives no time to
  // live at all. An explicit 0 or 5 wins over the 60'000 of "main".
  EXPECT_EQ(effective_ttl_ms(defaults, "main", 0), 0u);  // 0 is a ttl, not "use the default"
  EXPECT_EQ(effective_ttl_ms(defaults, "main", 5), 5u);
  EXPECT_EQ(effective_ttl_ms(defaults, "main", std::nullopt), 60'000u);
  // Defaults are looked up by the exact name: "main2" gets nothing from "main", and without a
  // default there is no time to live.
  EXPECT_EQ(effective_ttl_ms(defaults, "main2", std::nullopt), std::nullopt);
  EXPECT_EQ(effective_ttl_ms({}, "main", std::nullopt), std::nullopt);

  // The second argument is the creation time, which stands in for an omitted start. A given start
  // is kept even if it is far earlier, such as 1 against 777, but 0 is refused and not taken as
  // omitted.
  EXPECT_EQ(materialize_valid_at(std::nullopt, 777).value(), 777u);
  EXPECT_EQ(materialize_valid_at(1, 777).value(), 1u);
  EXPECT_EQ(materialize_valid_at(0, 777).error().message(),
            "Validation error on valid_at_ms: must be greater than 0; omit the field to default to created_at_ms");
}

// Leaves out what the caller leaves out: a nullopt parent list and an empty one are different
// inputs here. The default key "me" is the record being written, which the cycle test names as its
// own parent.
MemoryInput confidence_input(std::optional<float> confidence, std::optional<ConfidenceClass> cls,
                             std::optional<std::vector<std::string>> parents, std::string key = "me") {
  MemoryInput in = input_of("main", std::move(key));
  in.confidence = confidence;
  in.confidence_class = cls;
  in.derived_from = std::move(parents);
  return in;
}

TEST(RecordLifecycleTest, DeclaredConfidenceAndClassChecks) {
  RecordHandle h = open_record_handle();
  // The parent exists, so the rows that name "p" fail for the rule they test and not because a
  // parent is missing.
  ASSERT_TRUE(h->put(input_of("main", "p")).has_value());
  constexpr auto A = ConfidenceClass::Asserted;
  constexpr auto D = ConfidenceClass::Derived;
  const std::string range = "Validation error on confidence: confidence must be a finite number in [0,1]";
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::optional<float> confidence;
    std::optional<ConfidenceClass> cls;
    std::optional<std::vector<std::string>> parents;
    std::string error;  // empty: accepted
    float stored = 1.0f;
  };
  // Rows that break two rules fix the order of the checks. The row with 0.5 breaks only one: its
  // value is in range and its parent exists, so what is refused is declaring a score on a derived
  // record. 1.0000001f is the next float above 1, which shows that the upper bound is exact.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "", 1.0f},
      {0.0f, A, std::nullopt, "", 0.0f},
      {1.0f, A, std::vector<std::string>{}, "", 1.0f},  // an empty parent list is no parent
      {1.0000001f, A, std::nullopt, range},
      {-0.0000001f, std::nullopt, std::nullopt, range},
      {std::nanf(""), A, std::nullopt, range},
      {inf, A, std::nullopt, range},
      {-inf, A, std::nullopt, range},
      {1.0000001f, D, std::vector<std::string>{"p"}, range},  // the range comes before the class
      {std::nullopt, A, std::vector<std::string>{"p"},
       "Validation error on derived_from: asserted records cannot declare derived_from parents"},
      {std::nullopt, D, std::nullopt,
       "Validation error on derived_from: derived records require a non-empty derived_from parent list (V1)"},
      {std::nullopt, D, std::vector<std::string>{},
       "Validation error on derived_from: derived records require a non-empty derived_from parent list (V1)"},
      {0.5f, D, std::vector<std::string>{"p"},
       "Validation error on confidence: derived score is computed from parents; declared scores are not allowed "
       "on derived records"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.confidence) + " " + ::testing::PrintToString(c.parents));
    Result<ConfidenceFields> got = materialize_confidence(*h, confidence_input(c.confidence, c.cls, c.parents));
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // Every accepted row ends as asserted with no parents, whether the class was given or left out
    // and whether the list was absent or empty. An omitted confidence becomes 1.0.
    EXPECT_EQ(*got, (ConfidenceFields{c.stored, A, {}}));
  }
}

// Stores a record through the full put, so that what it computes is what later records read as
// their parent. Giving a parent list also makes the record derived; without one the class is left
// out.
Status put_with_confidence(const RecordHandle& h, std::string ns, std::string key, std::optional<float> confidence,
                           std::optional<std::vector<std::string>> parents = std::nullopt) {
  MemoryInput in = input_of(std::move(ns), std::move(key));
  in.confidence = confidence;
  if (parents) in.confidence_class = ConfidenceClass::Derived;
  in.derived_from = std::move(parents);
  Result<MemoryRecord> r = h->put(std::move(in));
  if (!r) return fail(r.error());
  return ok();
}

TEST(RecordLifecycleTest, DerivedConfidenceIsNineTenthsOfTheLowestParentInFloats) {
  RecordHandle h = open_record_handle();
  ASSERT_TRUE(put_with_confidence(h, "main", "p8", 0.8f).has_value());
  ASSERT_TRUE(put_with_confidence(h, "main", "p5", 0.5f).has_value());
  ASSERT_TRUE(put_with_confidence(h, "main", "one", 1.0f).has_value());
  // Stored with a computed confidence of 0.9, so that a case below can use a derived record as its
  // parent.
  ASSERT_TRUE(put_with_confidence(h, "main", "d1", std::nullopt, std::vector<std::string>{"one"}).has_value());
  // A full-confidence record in another namespace. It exists, so the refusal further down shows
  // that parents are looked up only in the namespace of the child.
  ASSERT_TRUE(put_with_confidence(h, "elsewhere", "far", 1.0f).has_value());
  struct Case {
    std::vector<std::string> parents;
    uint32_t bits;
  };
  const Case cases[] = {
      {{"p8", "p5"}, 0x3EE66666},  // 0.9 x 0.5
      {{"one"}, 0x3F666666},       // 0.9
      {{"d1"}, 0x3F4F5C28},        // 0.9 x the parent's stored 0.9, not 0.9 x the grandparent's
      {{"p5", "p5"}, 0x3EE66666},  // duplicates kept
  };
  for (const Case& c : cases) {
    Result<ConfidenceFields> got =
        materialize_confidence(*h, confidence_input(std::nullopt, ConfidenceClass::Derived, c.parents));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // Bits are compared because the arithmetic must stay in floats. For "d1", 0.9f x 0.9f gives
    // 0x3F4F5C28, while the float nearest to 0.81 is 0x3F4F5C29, which is what computing in
    // doubles and rounding at the end would give. A tolerance would hide the difference.
    EXPECT_EQ(std::bit_cast<uint32_t>(got->confidence), c.bits) << got->confidence;
    EXPECT_EQ(got->confidence_class, ConfidenceClass::Derived);
    // The parents are stored as they were given, in the same order and with repeats.
    EXPECT_EQ(got->derived_from, c.parents);
  }
  // A parent of another namespace is no parent; nor is an expired one.
  EXPECT_EQ(materialize_confidence(*h, confidence_input(std::nullopt, ConfidenceClass::Derived,
                                                        std::vector<std::string>{"far"}))
                .error()
                .message(),
            "Validation error on derived_from: parent 'far' not found in namespace 'main'");
  MemoryInput brief = input_of("main", "brief");
  brief.ttl_ms = 10;
  ASSERT_TRUE(h->put(brief).has_value());
  // The parent lives for 10 ms, so 11 ms later it is past its end and counts as not found,
  // although nothing has deleted it.
  g_record_clock_ms += 11;
  EXPECT_EQ(materialize_confidence(*h, confidence_input(std::nullopt, ConfidenceClass::Derived,
                                                        std::vector<std::string>{"brief"}))
                .error()
                .message(),
            "Validation error on derived_from: parent 'brief' not found in namespace 'main'");
}

TEST(RecordLifecycleTest, AChainIsRefusedBeyondSixteenGenerations) {
  RecordHandle h = open_record_handle();
  // r1 is the root and has no parents. Then r2 has one generation above it, and so on up to r17
  // with sixteen, the deepest that is accepted.
  ASSERT_TRUE(put_with_confidence(h, "main", "r1", std::nullopt).has_value());
  for (int n = 2; n <= 17; ++n) {
    // Each link must be stored before the next one, since every put walks the chain that is
    // already there. An assertion in the loop stops at the first generation refused, and n names
    // it.
    ASSERT_TRUE(put_with_confidence(h, "main", "r" + std::to_string(n), std::nullopt,
                                    std::vector<std::string>{"r" + std::to_string(n - 1)})
                    .has_value())
        << n;
  }
  // r18 would have seventeen generations above it, one more than the limit, and the put itself
  // refuses it.
  const Status r18 = put_with_confidence(h, "main", "r18", std::nullopt, std::vector<std::string>{"r17"});
  ASSERT_FALSE(r18.has_value());
  EXPECT_EQ(r18.error().message(), "Validation error on derived_from: derivation chain exceeds MAX_DERIVATION_DEPTH (16)");
}

TEST(RecordLifecycleTest, ACycleThroughTheOwnKeyIsFoundInWalkOrder) {
  RecordHandle h = open_record_handle();
  // Every read fails from here on, so a result that is not the read error read nothing.
  h.backend->fail(FailingBackend::Call::Get, Error::io_other("read refused"));
  const std::string cycle = "Validation error on derived_from: derivation cycle detected: 'me' is its own ancestor";
  // The key is recognised by its name before it is read, so a record can be found to be its own
  // parent although it has not been stored yet.
  EXPECT_EQ(materialize_confidence(*h, confidence_input(std::nullopt, ConfidenceClass::Derived,
                                                        std::vector<std::string>{"me"}))
                .error()
                .message(),
            cycle);
  // The last parent is popped first: "other" is read (and fails) before "me" is reached.
  const Result<ConfidenceFields> later = materialize_confidence(
      *h, confidence_input(std::nullopt, ConfidenceClass::Derived, std::vector<std::string>{"me", "other"}));
  ASSERT_FALSE(later.has_value());
  // Only part of the text is checked: what matters is that the read error came out and not the
  // cycle error.
  EXPECT_NE(later.error().message().find("read refused"), std::string::npos) << later.error().message();
}

// Stores a record's node with its fields changed as `edit` says.
template <class Edit>
void store_edited(const RecordHandle& h, MemoryRecord r, Edit edit) {
  // Builds the node that the record maps to, lets the caller change the raw fields, and inserts it
  // into the engine directly. The values therefore reach the store without the checks of a put.
  UnifiedNode node = memory_record_to_node_owned(r);
  edit(node.fields);
  // A failed ASSERT returns from this helper only; the calling test runs on, though it is marked
  // as failed.
  ASSERT_TRUE(engine_of(*h)->insert(node).has_value());
}

TEST(RecordLifecycleTest, ExistingQuarantineFieldsReadTheStoredNodeAsItIs) {
  RecordHandle h = open_record_handle();
  const StorageEngine& e = *engine_of(*h);
  // A record that was never stored gives no quarantine and no error.
  EXPECT_EQ(existing_quarantine_fields(e, memory_node_id("main", "none")).value(), std::nullopt);

  MemoryRecord full = make_record("main", "full", "x", {}, std::nullopt, /*expires_at_ms=*/1);  // long expired
  full.quarantined_at_ms = 5;
  full.quarantine_reason = "explicit_write";
  full.quarantined_by = "system:put";
  full.quarantine_review_due_ms = 9;
  // Nothing is edited: the point is the expiry at 1 ms. The read takes the node as it is stored,
  // so an expired record still shows its quarantine with all four fields.
  store_edited(h, full, [](FieldMap&) {});
  EXPECT_EQ(existing_quarantine_fields(e, full.node_id).value(),
            (QuarantineState{5, "explicit_write", "system:put", 9}));

  MemoryRecord bare = make_record("main", "bare", "x");
  bare.quarantined_at_ms = 5;
  // A review time of 0 is read as none at all, and it does not spoil the quarantine time stored
  // beside it.
  store_edited(h, bare, [](FieldMap& f) { f[std::string(record_field::kQuarantineReviewDueMs)] = FieldValue::integer(0); });
  EXPECT_EQ(existing_quarantine_fields(e, bare.node_id).value(), (QuarantineState{5, {}, {}, {}}));

  // A quarantine time of 0, or one stored as text, means not quarantined. The string "5" is not
  // converted to a number, and neither value is an error.
  const std::pair<const char*, FieldValue> not_quarantined[] = {
      {"zero", FieldValue::integer(0)},
      {"text", FieldValue::string("5")},
  };
  for (const auto& [key, value] : not_quarantined) {
    MemoryRecord r = make_record("main", key, "x");
    store_edited(h, r, [&](FieldMap& f) { f[std::string(record_field::kQuarantinedAtMs)] = value; });
    EXPECT_EQ(existing_quarantine_fields(e, r.node_id).value(), std::nullopt) << key;
  }

  h.backend->fail(FailingBackend::Call::Get, Error::io_other("read refused"));
  // "full" was read without trouble above, so only the backend can cause this. A failed read must
  // come out as an error, because an empty result would pass for "not quarantined".
  EXPECT_FALSE(existing_quarantine_fields(e, full.node_id).has_value());
}

}  // namespace
}  // namespace quelm::testing::record_lifecycle_test
