// One fuzz target per reader of outside bytes. A target file defines its entry point with
// QUELM_FUZZ_TARGET(name) and, optionally, the seeds of its corpus with QUELM_FUZZ_SEEDS(name).
//
// Every binary links all targets, which register themselves by name. Built with clang and
// -DQUELM_FUZZ=ON, each target also gets its own libFuzzer binary (fuzz_<name>, entry point in
// libfuzzer_entry.cc), run by scripts/fuzz. In the ordinary test build one binary,
// fuzz_corpus (corpus_driver.cc), feeds every file of a target's corpus to it once, so the
// checked-in corpus runs as a regression test under the sanitizers.
//
// A target must never crash, leak or trip a sanitizer, whatever the input; a broken
// invariant is reported with QUELM_FUZZ_CHECK, which aborts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

namespace quelm::fuzz {

using Input = std::basic_string_view<uint8_t>;
using TargetFn = void (*)(const uint8_t* data, size_t size);
using SeedFn = std::vector<std::vector<uint8_t>> (*)();

// A scratch folder of this process for the targets that read files; removed when the
// process ends.
const std::filesystem::path& scratch_dir();
// Writes the input to `name` in the scratch folder (replacing it) and returns its path.
std::filesystem::path write_scratch_file(std::string_view name, const uint8_t* data, size_t size);
// The bytes of a file (empty when it cannot be read); seeds use it to take what a writer made.
std::vector<uint8_t> read_whole_file(const std::filesystem::path& path);
// Removes everything in the scratch folder.
void clear_scratch_dir();

// The targets linked into this binary, by name.
struct Registration {
  Registration(const char* name, TargetFn fn);
  Registration(const char* name, SeedFn fn);
};
struct RegisteredTarget {
  TargetFn target = nullptr;
  SeedFn seeds = nullptr;
};
const RegisteredTarget* find_target(std::string_view name);
std::vector<std::string_view> target_names();

}  // namespace quelm::fuzz

#define QUELM_FUZZ_CHECK(cond)                                                             \
  do {                                                                                     \
    if (!(cond)) {                                                                         \
      std::fprintf(stderr, "fuzz invariant failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                        \
    }                                                                                      \
  } while (0)

#define QUELM_FUZZ_TARGET(name)                                                              \
  static void fuzz_one_##name(const uint8_t* data, size_t size);                             \
  static const ::quelm::fuzz::Registration fuzz_registration_##name(#name, &fuzz_one_##name); \
  static void fuzz_one_##name(const uint8_t* data, size_t size)
#define QUELM_FUZZ_SEEDS(name)                                                                   \
  static std::vector<std::vector<uint8_t>> fuzz_seeds_##name();                                  \
  static const ::quelm::fuzz::Registration fuzz_seed_registration_##name(#name, &fuzz_seeds_##name); \
  static std::vector<std::vector<uint8_t>> fuzz_seeds_##name()
