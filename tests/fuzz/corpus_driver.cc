// The driver of the corpus binary (see fuzz_target.h):
//   fuzz_corpus list                       names of the targets
//   fuzz_corpus run <target> <dir>         feeds every file of <dir> to <target> once
//   fuzz_corpus seeds <target> <dir>       writes the target's seeds into <dir> as seed-NN
// `run` fails when the folder holds no file, so a target whose corpus went missing is noticed.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>

#include "fuzz_target.h"

namespace quelm::fuzz {
namespace {

int run(const RegisteredTarget& entry, const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::fprintf(stderr, "no corpus files in %s\n", dir.c_str());
    return 1;
  }
  for (const auto& file : files) {
    const std::vector<uint8_t> bytes = read_whole_file(file);
    entry.target(bytes.data(), bytes.size());
  }
  std::printf("%zu inputs passed\n", files.size());
  return 0;
}

int write_seeds(std::string_view name, const RegisteredTarget& entry, const std::filesystem::path& dir) {
  if (entry.seeds == nullptr) {
    std::fprintf(stderr, "%.*s has no seeds\n", int(name.size()), name.data());
    return 1;
  }
  std::filesystem::create_directories(dir);
  const auto seeds = entry.seeds();
  for (size_t i = 0; i < seeds.size(); ++i) {
    char file[32];
    std::snprintf(file, sizeof file, "seed-%02zu", i);
    std::ofstream out(dir / file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(seeds[i].data()), std::streamsize(seeds[i].size()));
  }
  std::printf("%.*s: %zu seeds\n", int(name.size()), name.data(), seeds.size());
  return 0;
}

}  // namespace

}  // namespace quelm::fuzz

int main(int argc, char** argv) {
  using namespace quelm::fuzz;
  if (argc == 2 && std::strcmp(argv[1], "list") == 0) {
    for (std::string_view name : target_names()) std::printf("%.*s\n", int(name.size()), name.data());
    return 0;
  }
  if (argc == 4) {
    const RegisteredTarget* target = find_target(argv[2]);
    if (target == nullptr) {
      std::fprintf(stderr, "unknown target %s\n", argv[2]);
      return 2;
    }
    if (std::strcmp(argv[1], "run") == 0) return run(*target, argv[3]);
    if (std::strcmp(argv[1], "seeds") == 0) return write_seeds(argv[2], *target, argv[3]);
  }
  std::fprintf(stderr, "usage: %s list | run <target> <dir> | seeds <target> <dir>\n", argv[0]);
  return 2;
}
