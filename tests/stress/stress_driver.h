// The stress driver: runs a target's random operations on several threads for a bounded time,
// in phases, and checks the target's invariants after every phase, the way a database's
// concurrent promises are proved rather than read.
//
// A run is seeded. Each worker draws its operations from its own generator, seeded by the run's
// seed, the phase and the worker's number, so a seed replays the same operations on every
// thread (the interleaving, which the scheduler decides, differs). A phase runs every worker
// until the phase's share of the time is spent, stops them all, then calls the target's check
// with nothing running. The first broken invariant stops the run at the end of its phase; the
// driver prints the seed, the phase, the worker, the step and the operation that broke it, and
// the command that reruns the seed.
//
// A target is one subject (the vector index, the engine): a step() that runs one random
// operation and checks what must hold of its result, and a check() for what must hold when
// nothing runs. Adding a target is a Target subclass and a main() that calls run().
//
// Thread-safety: step() runs on every worker at once; check() and setup() run alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>

namespace quelm::stress {

struct Options {
  uint64_t seed = 0;                // 0: drawn from the system (and printed)
  unsigned threads = 0;             // 0: min(4, processors), at least 2
  double seconds = 20;              // the whole run
  unsigned phases = 0;              // 0: one per 4 seconds of the run (at least 2)
  std::filesystem::path dir;        // scratch folder; empty: a temporary one, removed after
  std::string program = "stress";   // argv[0], for the rerun line
};

// Parses --seed=N --threads=N --seconds=S --phases=N --dir=PATH (and --help). Exits with a
// usage line on anything else.
Options parse_options(int argc, char** argv);

// Where the first broken invariant of a run is kept; thread-safe.
class FailureLog {
 public:
  // Keeps the first report only.
  void report(std::string where, std::string what);
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  std::string text() const;

 private:
  std::atomic<bool> failed_{false};
  mutable std::mutex mu_;
  std::string where_, what_;  // guarded by mu_
};

// One worker's view of its phase. Not shared between threads.
class Worker {
 public:
  Worker(uint64_t seed, unsigned phase, unsigned thread, FailureLog& log);

  std::mt19937_64& rng() { return rng_; }
  // Uniform in [0, n); n > 0.
  uint64_t below(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  unsigned phase() const { return phase_; }
  unsigned thread() const { return thread_; }
  uint64_t step() const { return step_; }

  // Starts the next step and names its operation (a literal: kept, not copied).
  void begin(const char* op) {
    ++step_;
    op_ = op;
  }
  // Reports a broken invariant of the current step.
  void fail(const std::string& what);
  bool stopped() const { return log_.failed(); }

 private:
  std::mt19937_64 rng_;
  unsigned phase_, thread_;
  uint64_t step_ = 0;
  const char* op_ = "";
  FailureLog& log_;
};

// What a quiescent check sees: the phase, a generator of its own, and the way to report.
class Checker {
 public:
  Checker(uint64_t seed, unsigned phase, FailureLog& log);
  std::mt19937_64& rng() { return rng_; }
  unsigned phase() const { return phase_; }
  // Reports a broken invariant found by the check named `what`.
  void fail(const std::string& what);
  bool failed() const { return log_.failed(); }

 private:
  std::mt19937_64 rng_;
  unsigned phase_;
  FailureLog& log_;
};

class Target {
 public:
  virtual ~Target() = default;
  virtual const char* name() const = 0;
  // Once, before the first phase. `dir` is the run's scratch folder.
  virtual void setup(const std::filesystem::path& dir, Checker& c) = 0;
  // One random operation, with the checks of its own result.
  virtual void step(Worker& w) = 0;
  // After every phase, with no step running: every invariant that holds at rest. It may also
  // move the target to its next phase (save and reload, compact what the phase left).
  virtual void check(Checker& c) = 0;
  // One line of counts for the end of the run (operations done, nodes, ...).
  virtual std::string summary() const { return {}; }
};

// Runs the target as the options say; the process's exit status: 0 when every invariant held.
int run(Target& target, const Options& options);

}  // namespace quelm::stress
