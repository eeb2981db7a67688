// Reading a bulk-import body and writing an export file: the C++ side of the comparison with
// CPython's json module that bench/export_import_bench_json.py drives.
//
// The program makes `records` records (fixed seed, about 1 KB of body JSON each: a 300-byte
// payload, four metadata fields, a 48-float vector, an 8-entry sparse vector, a time to live, a
// validity start and a confidence), writes the bulk-import body (one JSON array) and an export
// file of the same records for the peer, and then answers commands on standard input, one per
// line, so that the driver can alternate the two sides measurement by measurement:
//   read     read_bulk_records over the body, held in memory (as json.loads gets its text)
//   export   write_export_file of the records to <dir>/out.jsonl, fsync and rename included
//            (the copy of the records handed over is made before the clock starts)
//   quit
// Each timed command prints "<command> <seconds> <count> <digest>": the digest sums what was
// read (record, vector and metadata counts and float bits) or the file's size, so that a
// faster run is seen to do the same work.
//
// Usage: export_import_bench <dir> [records=100000]
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "db/bulk_import.h"
#include "db/export_file.h"
#include "db/export_line.h"
#include "db/node_id.h"

namespace {

using namespace quelm;
using quelm::bench::Clock;
using quelm::bench::seconds_since;

constexpr std::string_view kWords[] = {"memory", "agent", "vector", "search", "graph",  "the",   "of",
                                       "record", "quiet", "river",  "stone",  "window", "garden", "light"};

MemoryInput make_input(uint64_t i, std::mt19937_64& rng) {
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  MemoryInput m;
  m.namespace_ = "agent/bench";
  m.key = "key-" + std::to_string(i);
  while (m.payload.size() < 300) {
    if (!m.payload.empty()) m.payload += ' ';
    m.payload += kWords[rng() % std::size(kWords)];
  }
  m.metadata.emplace("source", Value::string("import"));
  m.metadata.emplace("rank", Value::integer(int64_t(rng() % 100000)));
  m.metadata.emplace("score", Value::float64(double(unit(rng))));
  m.metadata.emplace("tags", Value::list_string({"alpha", "beta"}));
  m.vector.emplace();
  for (int d = 0; d < 48; ++d) m.vector->push_back(unit(rng));
  m.sparse_vector.emplace();
  for (int d = 0; d < 8; ++d) m.sparse_vector->emplace(uint32_t(rng() % 30000), std::abs(unit(rng)));
  m.ttl_ms = 86400000;
  m.valid_at_ms = 1700000000000 + i;
  m.confidence = 0.75f;
  return m;
}

void write_input(JsonWriter& w, const MemoryInput& m) {
  w.begin_object();
  w.key("namespace").string(m.namespace_);
  w.key("key").string(m.key);
  w.key("payload").string(m.payload);
  w.key("metadata");
  write_metadata_json(w, m.metadata);
  w.key("vector").begin_array();
  for (float x : *m.vector) w.f32(x);
  w.end_array();
  w.key("sparse_vector").begin_object();
  for (const auto& [dim, weight] : *m.sparse_vector) w.key(std::to_string(dim)).f32(weight);
  w.end_object();
  w.key("ttl_ms").u64(*m.ttl_ms);
  w.key("valid_at_ms").u64(*m.valid_at_ms);
  w.key("confidence").f32(*m.confidence);
  w.end_object();
}

MemoryRecord to_record(const MemoryInput& m) {
  MemoryRecord r;
  r.namespace_ = m.namespace_;
  r.key = m.key;
  r.node_id = memory_node_id(m.namespace_, m.key);
  r.payload = m.payload;
  r.metadata = m.metadata;
  r.vector = m.vector;
  r.sparse_vector = m.sparse_vector;
  r.created_at_ms = r.updated_at_ms = *m.valid_at_ms;
  r.version = 1;
  r.expires_at_ms = *m.valid_at_ms + *m.ttl_ms;
  r.valid_at_ms = *m.valid_at_ms;
  r.confidence = *m.confidence;
  return r;
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out.write(text.data(), std::streamsize(text.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

uint64_t digest(const std::vector<MemoryInput>& records) {
  uint64_t d = records.size();
  for (const auto& m : records) {
    d += m.metadata.size() + m.payload.size();
    if (m.vector) {
      for (float x : *m.vector) {
        uint32_t bits;
        std::memcpy(&bits, &x, 4);
        d = d * 31 + bits;
      }
    }
  }
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <dir> [records=100000]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const uint64_t count = argc > 2 ? std::stoull(argv[2]) : 100000;

  std::mt19937_64 rng(20240611);
  std::vector<MemoryRecord> records;
  JsonWriter body_writer;
  body_writer.begin_array();
  for (uint64_t i = 0; i < count; ++i) {
    const MemoryInput m = make_input(i, rng);
    write_input(body_writer, m);
    records.push_back(to_record(m));
  }
  body_writer.end_array();
  const std::string body = std::move(body_writer).finish().value();
  write_text(dir + "/body.json", body);
  if (!write_export_file(std::nullopt, dir + "/records.jsonl", records, {}, Clock::now(), *FileOps::system()))
    return 1;
  std::printf("ready %zu\n", body.size());
  std::fflush(stdout);

  std::string command;
  while (std::getline(std::cin, command)) {
    if (command == "read") {
      const auto start = Clock::now();
      auto read = read_bulk_records(body);
      const double t = seconds_since(start);
      if (!read) return 1;
      std::printf("read %.6f %zu %llu\n", t, read->size(), static_cast<unsigned long long>(digest(*read)));
    } else if (command == "export") {
      std::vector<MemoryRecord> copy = records;
      const auto start = Clock::now();
      auto report =
          write_export_file(std::nullopt, dir + "/out.jsonl", std::move(copy), {}, start, *FileOps::system());
      const double t = seconds_since(start);
      if (!report) return 1;
      std::ifstream out(dir + "/out.jsonl", std::ios::binary | std::ios::ate);
      std::printf("export %.6f %llu %lld\n", t, static_cast<unsigned long long>(report->records_exported),
                  static_cast<long long>(out.tellg()));
    } else if (command == "quit") {
      std::printf("bye\n");
      return 0;
    }
    std::fflush(stdout);
  }
  return 0;
}
