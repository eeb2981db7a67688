// Fixtures for the operator and planner tests: nodes with fields, a leaf operator that serves
// given rows (and can fail), and helpers that drain an operator tree.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "query/physical_operator.h"
#include "testing/fake_node_source.h"

namespace quelm::query::testing {

using quelm::testing::FakeNodeSource;

inline UnifiedNode node(NodeId id, std::vector<std::pair<std::string, FieldValue>> fields = {}) {
  UnifiedNode n(id);
  for (auto& [name, value] : fields) n.set_field(name, std::move(value));
  return n;
}

inline FieldValue s(std::string v) { return FieldValue::string(std::move(v)); }
inline FieldValue i(int64_t v) { return FieldValue::integer(v); }
inline FieldValue f(double v) { return FieldValue::float64(v); }
inline FieldValue b(bool v) { return FieldValue::boolean(v); }

// How often a RowsOperator was opened, pulled and closed.
struct Probe {
  int opens = 0;
  int pulls = 0;
  int closes = 0;
};

// A leaf serving fixed rows; with fail_at it returns `error` instead of the row at that index.
class RowsOperator final : public PhysicalOperator {
 public:
  explicit RowsOperator(std::vector<UnifiedNode> rows, std::shared_ptr<Probe> probe = std::make_shared<Probe>(),
                        std::optional<size_t> fail_at = std::nullopt,
                        Error error = Error::io_other("planned failure"))
      : rows_(std::move(rows)), probe_(std::move(probe)), fail_at_(fail_at), error_(std::move(error)) {}

  Status open() override {
    ++probe_->opens;
    cursor_ = 0;
    return ok();
  }
  RowResult next() override {
    ++probe_->pulls;
    if (fail_at_ && cursor_ == *fail_at_) return fail(error_);
    if (cursor_ >= rows_.size()) return std::nullopt;
    return std::optional<UnifiedNode>(rows_[cursor_++]);
  }
  Status close() override {
    ++probe_->closes;
    return ok();
  }
  std::string describe() const override { return "Rows"; }

 private:
  std::vector<UnifiedNode> rows_;
  std::shared_ptr<Probe> probe_;
  std::optional<size_t> fail_at_;
  Error error_;
  size_t cursor_ = 0;
};

inline OperatorPtr rows(std::vector<UnifiedNode> r, std::shared_ptr<Probe> probe = std::make_shared<Probe>()) {
  return make_operator<RowsOperator>(std::move(r), std::move(probe));
}

// Opens, drains and closes; the rows, or the first error.
inline Result<std::vector<UnifiedNode>> run(PhysicalOperator& op) {
  QUELM_TRY(op.open());
  std::vector<UnifiedNode> out;
  for (;;) {
    std::optional<UnifiedNode> row = QUELM_TRY(op.next());
    if (!row) break;
    out.push_back(std::move(*row));
  }
  QUELM_TRY(op.close());
  return out;
}

// Row ids as 64-bit numbers, which GoogleTest prints (the tests' ids all fit).
using Ids = std::vector<uint64_t>;

inline Ids ids(const std::vector<UnifiedNode>& rows) {
  Ids out;
  for (const UnifiedNode& r : rows) out.push_back(static_cast<uint64_t>(r.id));
  return out;
}

// The ids an operator yields; a failure fails the test.
inline Ids run_ids(PhysicalOperator& op) {
  auto result = run(op);
  EXPECT_TRUE(result) << result.error().message();
  return result ? ids(*result) : Ids{};
}

inline ExecContext context_over(std::shared_ptr<FakeNodeSource> source) {
  ExecContext ctx;
  ctx.source = std::move(source);
  return ctx;
}

}  // namespace quelm::query::testing
