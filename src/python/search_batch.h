// Batches of searches on the shared data-parallel worker pool (the TBB pool that batch insert
// and the index rebuild use): one job per input, with one handle copy shared by all jobs.
//
// `run_search_batch` hands the inputs to the pool's parallel loop, which splits them into
// contiguous ranges; each range runs front to back on one worker and writes the result of
// input i into slot i, so the results come back in input order whatever order the searches
// finish in. A failure of input i stops the batch past i: inputs after it that have not
// started are skipped, while those before it still run, so the error raised is always the
// one of the earliest failing input, as a loop in input order would raise it. A failure is
// never dropped (the error slot's mutex is taken blocking): a batch returns exactly one
// result per input, or an error.
//
// Jobs touch no Python object and run without the interpreter lock; the error travels as an
// engine Error and is mapped to its exception by the calling thread once it holds the lock
// again (frame.h). Call `run_search_batch` with the interpreter lock released.
#pragma once

#include "py_ref.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/result.h"

namespace quelm::py {

// `search(i)` returns Result<T> for input i; it runs on pool workers, several at once.
template <class T, class Search>
Result<std::vector<T>> run_search_batch(size_t n, Search&& search) {
  if (n == 0) return std::vector<T>{};  // the pool is not started for nothing
  std::vector<std::optional<T>> slots(n);  // slot i is written only by the job of input i
  // Inputs past this index are not searched; n while nothing has failed. Lowered only under
  // error_mu, read without it.
  std::atomic<size_t> stop_after{n};
  std::mutex error_mu;
  std::optional<std::pair<size_t, Error>> first_error;  // guarded by error_mu

  auto run_range = [&](const tbb::blocked_range<size_t>& range) {
    for (size_t i = range.begin(); i != range.end(); ++i) {
      if (i > stop_after.load(std::memory_order_acquire)) return;  // so is the rest of the range
      Result<T> out = search(i);
      if (out) {
        slots[i] = std::move(*out);
        continue;
      }
      std::lock_guard lock(error_mu);
      if (!first_error || i < first_error->first) {
        first_error.emplace(i, std::move(out).error());
        stop_after.store(i, std::memory_order_release);
      }
      return;
    }
  };
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 1), run_range, tbb::auto_partitioner());

  if (first_error) return fail(std::move(first_error->second));
  std::vector<T> results;
  results.reserve(n);
  for (std::optional<T>& slot : slots) {
    // Only a failure stops a range early, so every slot is filled here.
    if (!slot) throw std::logic_error("a search batch ended without a result for every input");
    results.push_back(std::move(*slot));
  }
  return results;
}

// `Client.search_batch` and `Client.search_batch_requests`.
PyObject* client_search_batch(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_search_batch_requests(PyObject* self, PyObject* args, PyObject* kwargs);
extern const char kSearchBatchDoc[];
extern const char kSearchBatchRequestsDoc[];

}  // namespace quelm::py
