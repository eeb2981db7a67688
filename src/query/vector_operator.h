// The similarity operators: PhysicalVectorSearch starts a plan from a list of candidate node
// ids; PhysicalVectorRefine keeps the rows whose vector is similar enough to a query vector.
//
// Neither finds its own input: turning a condition's query text into a vector, and finding
// candidates through the vector index, is not something this system does, so the planner
// refuses similarity conditions and these operators are built directly with their
// candidates or query vector.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "model/vector.h"
#include "query/physical_operator.h"

namespace quelm::query {

// Fetches the candidates in open (one get_many, charged to the budget) and serves them in the
// order get_many returns them (which leaves out ids no longer stored), skipping the memory
// records that listings hide.
class PhysicalVectorSearch final : public PhysicalOperator {
 public:
  PhysicalVectorSearch(std::string query_vec, float min_score, std::vector<NodeId> candidates, ExecContext ctx);

  Status open() override;
  RowResult next() override;
  Status close() override;
  std::string describe() const override;

 private:
  std::string query_vec_;
  float min_score_;
  std::vector<NodeId> candidates_;
  ExecContext ctx_;
  std::vector<UnifiedNode> rows_;
  size_t cursor_ = 0;
  BudgetShare share_;
};

// Passes a row when the cosine similarity of its vector and the query vector exists and is at
// least min_score (rows without a comparable vector are dropped). Without a query vector it
// passes every row of its child.
class PhysicalVectorRefine final : public UnaryOperator {
 public:
  PhysicalVectorRefine(OperatorPtr child, std::string query_vec, float min_score,
                       std::optional<VectorRepresentations> query_vector = std::nullopt)
      : UnaryOperator(std::move(child)),
        query_vec_(std::move(query_vec)),
        min_score_(min_score),
        query_vector_(std::move(query_vector)) {}

  RowResult next() override;
  std::string describe() const override;

 private:
  std::string query_vec_;
  float min_score_;
  std::optional<VectorRepresentations> query_vector_;
};

}  // namespace quelm::query
