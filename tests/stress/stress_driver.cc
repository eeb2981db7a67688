/*
 * Turns the command line into options, then drives a target through setup and alternating rounds
 * of concurrent steps and a lone check. Workers and checkers carry their own generators but share
 * one failure log, whose flag the workers poll between steps and the phase loop tests before going
 * on. Joining the workers is what gives the check a target at rest. The exit status is 0 for a
 * pass, 1 for a broken invariant and 2 for bad flags or an unusable folder.
 */
#include "stress_driver.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace quelm::stress {
namespace {

// Both halves of the seed go in, so seeds that differ only above bit 31 still give different
// streams.
std::mt19937_64 seeded(uint64_t seed, unsigned phase, unsigned thread) {
  std::seed_seq s{uint32_t(seed), uint32_t(seed >> 32), phase, thread};
  return std::mt19937_64(s);
}

[[noreturn]] void usage(const char* program, std::string_view bad) {
  std::fprintf(stderr,
               "%s: unknown or bad flag '%.*s'\n"
               "usage: %s [--seed=N] [--threads=N] [--seconds=S] [--phases=N] [--dir=PATH]\n",
               program, int(bad.size()), bad.data(), program);
  std::exit(2);
}

}  // namespace

// Splits at the first '=': "--seed=7" gives key "--seed" and value "7". Without '=' the value is
// empty and the flag is refused, apart from --help, which is tested first.
Options parse_options(int argc, char** argv) {
  Options o;
  o.program = argc > 0 ? argv[0] : "stress";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const size_t eq = arg.find('=');
    const std::string_view key = arg.substr(0, eq);
    const std::string value(eq == std::string_view::npos ? "" : arg.substr(eq + 1));
    char* end = nullptr;
    if (key == "--help") usage(o.program.c_str(), "");
    if (value.empty()) usage(o.program.c_str(), arg);
    if (key == "--seed") {
      o.seed = std::strtoull(value.c_str(), &end, 10);
    } else if (key == "--threads") {
      o.threads = unsigned(std::strtoul(value.c_str(), &end, 10));
    } else if (key == "--seconds") {
      o.seconds = std::strtod(value.c_str(), &end);
    } else if (key == "--phases") {
      o.phases = unsigned(std::strtoul(value.c_str(), &end, 10));
    } else if (key == "--dir") {
      o.dir = value;
      continue;
    } else {
      usage(o.program.c_str(), arg);
    }
    // `end` is where the number stopped: "12x" leaves it at 'x' and is refused. --dir parses no
    // number, so it skips this test.
    if (end == nullptr || *end != '\0') usage(o.program.c_str(), arg);
  }
  return o;
}

// The flag is tested under the mutex, so of two workers failing at once exactly one writes the
// texts.
void FailureLog::report(std::string where, std::string what) {
  std::lock_guard<std::mutex> g(mu_);
  if (failed_.load(std::memory_order_relaxed)) return;
  where_ = std::move(where);
  what_ = std::move(what);
  failed_.store(true, std::memory_order_release);
}

std::string FailureLog::text() const {
  std::lock_guard<std::mutex> g(mu_);
  return where_ + ": " + what_;
}

// Worker streams start at 1 because the phase's Checker draws from stream 0.
Worker::Worker(uint64_t seed, unsigned phase, unsigned thread, FailureLog& log)
    : rng_(seeded(seed, phase, thread + 1)), phase_(phase), thread_(thread), log_(log) {}

void Worker::fail(const std::string& what) {
  log_.report("phase " + std::to_string(phase_) + ", thread " + std::to_string(thread_) + ", step " +
                  std::to_string(step_) + " (" + op_ + ")",
              what);
}

Checker::Checker(uint64_t seed, unsigned phase, FailureLog& log) : rng_(seeded(seed, phase, 0)), phase_(phase), log_(log) {}

void Checker::fail(const std::string& what) { log_.report("phase " + std::to_string(phase_) + ", check", what); }

int run(Target& target, const Options& given) {
  Options o = given;
  if (o.seed == 0) o.seed = std::random_device{}() | uint64_t{std::random_device{}()} << 32;
  // hardware_concurrency() may return 0 when unknown; the clamp then gives 2.
  if (o.threads == 0) o.threads = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  // A check takes a second or two under the sanitizers: a phase of a few seconds keeps the
  // run mostly at work.
  if (o.phases == 0) o.phases = std::max(2u, unsigned(o.seconds / 4));
  std::optional<testing::TempDir> scratch;
  // For a folder that already exists create_directories returns false with no error code, so only
  // false with an error stops the run.
  if (o.dir.empty()) {
    scratch.emplace();
    o.dir = scratch->path();
  } else if (std::error_code ec; !std::filesystem::create_directories(o.dir, ec) && ec) {
    std::fprintf(stderr, "cannot create %s: %s\n", o.dir.c_str(), ec.message().c_str());
    return 2;
  }
  // Built after the zeros are replaced, so it names the seed and counts really used.
  const std::string rerun = o.program + " --seed=" + std::to_string(o.seed) + " --threads=" +
                            std::to_string(o.threads) + " --seconds=" + std::to_string(o.seconds) +
                            " --phases=" + std::to_string(o.phases);
  std::printf("%s: %s, seed %llu, %u threads, %.1f s in %u phases\n", target.name(), o.program.c_str(),
              static_cast<unsigned long long>(o.seed), o.threads, o.seconds, o.phases);
  std::fflush(stdout);

  FailureLog log;
  {
    // Phase 0 belongs to setup; a failure reported here keeps the loop below from starting.
    Checker c(o.seed, 0, log);
    target.setup(o.dir, c);
  }
  // The defaults give 20 / 4 = 5 phases of 4 seconds.
  const auto phase_time = std::chrono::duration<double>(o.seconds / o.phases);
  std::chrono::duration<double> checking{0};
  for (unsigned phase = 1; phase <= o.phases && !log.failed(); ++phase) {
    const auto deadline = std::chrono::steady_clock::now() + phase_time;
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < o.threads; ++t)
      workers.emplace_back([&, t] {
        // The deadline is read between steps, so a phase overruns by whatever its last steps take.
        Worker w(o.seed, phase, t, log);
        while (!w.stopped() && std::chrono::steady_clock::now() < deadline) target.step(w);
      });
    for (auto& w : workers) w.join();
    // After a failed step the check is skipped: the log would drop its report anyway.
    if (log.failed()) break;
    const auto check_start = std::chrono::steady_clock::now();
    Checker c(o.seed, phase, log);
    target.check(c);
    // Checks run outside the phases' deadlines, so the whole run outlasts --seconds by this sum.
    checking += std::chrono::steady_clock::now() - check_start;
  }

  if (log.failed()) {
    std::printf("%s: FAILED, seed %llu, %s\nrerun: %s\n", target.name(), static_cast<unsigned long long>(o.seed),
                log.text().c_str(), rerun.c_str());
    return 1;
  }
  std::printf("%s: passed, seed %llu, checks %.1f s. %s\n", target.name(), static_cast<unsigned long long>(o.seed),
              checking.count(), target.summary().c_str());
  return 0;
}

}  // namespace quelm::stress
