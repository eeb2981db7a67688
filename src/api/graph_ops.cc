/*
 * Runs graph traversals and analytics over the engine behind a database handle. Each operation
 * logs its arguments if logging is on, then hands a lambda to one shared runner, which takes the
 * engine, wraps it in a node source and calls the algorithm on it. The runner also logs failures,
 * so the operations themselves differ only in the algorithm they call, the arguments they pass and
 * the log target they name. Nothing is kept between calls: every call builds its own source and
 * its own algorithm object.
 */
#include "api/graph_ops.h"

#include <string>
#include <utility>

#include "api/log_targets.h"
#include "base/log.h"
#include "query/engine_node_source.h"

namespace quelm::api {

namespace {

// The separator goes before each id but the first, so an empty span gives "[]" and two ids give
// one comma between them.
std::string ids_text(std::span<const NodeId> ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + u128_to_string(ids[i]);
  return out + "]";
}

// The two bounds are written as a pair: a window from 10 to 20 reads "Some((10, 20))", an absent
// one "None".
std::string window_text(const std::optional<TimeWindow>& w) {
  return w ? fmt::format("Some(({}, {}))", w->from_ms, w->to_ms) : std::string("None");
}

// Runs `algorithm` over a node source of the handle's engine, held for the call, whose reads
// skip the co-access statistics; a failure is logged in `target` and returned.
template <class F>
auto run_over_engine(const Embedded& db, std::string_view target, F&& algorithm)
    -> decltype(algorithm(std::declval<const query::NodeSource&>())) {
  using R = decltype(algorithm(std::declval<const query::NodeSource&>()));
  // The source lives inside this lambda and is gone once the algorithm has returned. A result must
  // therefore own its data and not point into the source.
  R result = [&]() -> R {
    std::shared_ptr<StorageEngine> engine = QUELM_TRY(db.engine_handle());
    // The pointer is moved into the source, which from here on is what holds the engine for this
    // call.
    const query::EngineNodeSource source(std::move(engine), query::EngineNodeSource::graph_reads());
    return algorithm(source);
  }();
  if (!result) log_error(target, "error", {{"error", result.error().message()}});
  return result;
}

// Does not check log_enabled itself. Callers check first, because building the fields already
// costs a string over all the roots.
void open_span(std::string_view target, std::string_view op, std::initializer_list<LogField> fields) {
  log_info(target, op, fields);
}

}  // namespace

// The lambda captures the roots by reference, which is sound because the runner finishes before
// this function returns. The span is borrowed, so the caller's ids must stay in place until then.
Result<std::vector<NodeId>> graph_bfs(const Embedded& db, std::span<const NodeId> roots, uint64_t max_depth,
                                      Direction direction) {
  if (log_enabled()) {
    open_span(
        kGraphTarget, "graph_bfs",
        {{"roots", ids_text(roots)}, {"max_depth", max_depth}, {"direction", static_cast<int>(direction)}});
  }
  return run_over_engine(db, kGraphTarget, [&](const query::NodeSource& source) {
    return query::GraphTraverser(source).bfs_traverse(roots, max_depth, direction);
  });
}

// Takes the same arguments and path as graph_bfs; only the traverser's method differs, and with it
// the order in which nodes are visited.
Result<std::vector<NodeId>> graph_dfs(const Embedded& db, std::span<const NodeId> roots, uint64_t max_depth,
                                      Direction direction) {
  if (log_enabled()) {
    open_span(
        kGraphTarget, "graph_dfs",
        {{"roots", ids_text(roots)}, {"max_depth", max_depth}, {"direction", static_cast<int>(direction)}});
  }
  return run_over_engine(db, kGraphTarget, [&](const query::NodeSource& source) {
    return query::GraphTraverser(source).dfs_traverse(roots, max_depth, direction);
  });
}

// Labels are given as interned ids, not names. An empty label list and an absent time window go to
// the traverser as they are; no default is filled in here.
Result<std::vector<NodeId>> graph_bfs_filtered(const Embedded& db, std::span<const NodeId> roots,
                                               uint64_t max_depth, Direction direction,
                                               std::span<const uint32_t> labels,
                                               std::optional<TimeWindow> time_range) {
  if (log_enabled()) {
    open_span(kGraphTarget, "graph_bfs_filtered",
              {{"roots", ids_text(roots)},
               {"max_depth", max_depth},
               {"direction", static_cast<int>(direction)},
               {"labels", fmt::format("[{}]", fmt::join(labels, ", "))},
               {"time_range", window_text(time_range)}});
  }
  return run_over_engine(db, kGraphTarget, [&](const query::NodeSource& source) {
    return query::GraphTraverser(source).bfs_traverse_filtered(roots, max_depth, direction, labels,
                                                               time_range);
  });
}

// There is no depth limit to pass, unlike the traversals above. A cycle comes back as an error and
// so is logged as one, whereas graph_is_dag reports it as a plain answer.
Result<std::vector<NodeId>> graph_topological_sort(const Embedded& db, std::span<const NodeId> roots) {
  if (log_enabled()) open_span(kGraphTarget, "graph_topological_sort", {{"roots", ids_text(roots)}});
  return run_over_engine(db, kGraphTarget, [&](const query::NodeSource& source) {
    return query::GraphTraverser(source).topological_sort(roots);
  });
}

// Two things to test: the Result says whether the check ran, the bool inside says whether the
// graph is acyclic. An answer of false is a success and logs no error event.
Result<bool> graph_is_dag(const Embedded& db, std::span<const NodeId> roots) {
  if (log_enabled()) open_span(kGraphTarget, "graph_is_dag", {{"roots", ids_text(roots)}});
  return run_over_engine(db, kGraphTarget, [&](const query::NodeSource& source) {
    return query::GraphTraverser(source).is_dag(roots);
  });
}

// The numeric arguments are passed on unchecked; a refusal comes from the algorithm and is logged
// under the analytics target, like its other errors.
Result<PageRankScores> graph_page_rank(const Embedded& db, std::span<const NodeId> roots,
                                       uint64_t max_iterations, double damping, double tolerance) {
  if (log_enabled()) {
    open_span(kGdsTarget, "graph_page_rank",
              {{"roots", ids_text(roots)},
               {"max_iterations", max_iterations},
               {"damping", damping},
               {"tolerance", tolerance}});
  }
  return run_over_engine(db, kGdsTarget, [&](const query::NodeSource& source) {
    return query::GraphDataScience(source).page_rank(roots, max_iterations, damping, tolerance);
  });
}

Result<DegreeList> graph_degree_list(const Embedded& db, std::span<const NodeId> roots) {
  // Both degree operations log this one event name, since graph_degree_centrality does its work
  // through this function.
  if (log_enabled()) open_span(kGdsTarget, "graph_degree_centrality", {{"roots", ids_text(roots)}});
  return run_over_engine(db, kGdsTarget, [&](const query::NodeSource& source) {
    return query::GraphDataScience(source).degree_list(roots);
  });
}

// Only turns the list into a map. The call below has already logged the start and any failure, so
// logging here would record each twice.
Result<DegreeMap> graph_degree_centrality(const Embedded& db, std::span<const NodeId> roots) {
  const DegreeList list = QUELM_TRY(graph_degree_list(db, roots));
  return DegreeMap(list.begin(), list.end());
}

}  // namespace quelm::api
