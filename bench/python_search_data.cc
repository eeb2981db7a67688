// Dumps the clustered data of the Python search benchmark (bench/python_search_bench.py), so
// that the module and its peers read the same points that the index benchmarks are built from:
//   python_search_data DIR [points=100000] [queries=1000] [dim=384] [clusters=100] [spread=0.35]
// writes DIR/base.f32, DIR/queries.f32 and DIR/centres.f32 (row-major float32) and DIR/shape
// ("points queries dim clusters"). The truth is the script's business (exact cosine in NumPy).
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "clustered_data.h"

namespace {

void write_floats(const std::string& path, const std::vector<float>& values) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(values.data(), sizeof(float), values.size(), f) != values.size()) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: python_search_data DIR [points] [queries] [dim] [clusters] [spread]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const size_t n = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
  const size_t nq = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1000;
  const size_t dim = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 384;
  const size_t nc = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 100;
  const float spread = argc > 6 ? std::strtof(argv[6], nullptr) : 0.35f;
  std::mt19937 gen(quelm::bench::kClusteredSeed);
  const std::vector<float> centres = quelm::bench::cluster_centres(nc, dim, gen);
  write_floats(dir + "/centres.f32", centres);
  write_floats(dir + "/base.f32", quelm::bench::clustered(n, gen, centres, nc, spread));
  write_floats(dir + "/queries.f32", quelm::bench::clustered(nq, gen, centres, nc, spread));
  FILE* f = std::fopen((dir + "/shape").c_str(), "w");
  if (f == nullptr) return 1;
  std::fprintf(f, "%zu %zu %zu %zu\n", n, nq, dim, nc);
  std::fclose(f);
  return 0;
}
