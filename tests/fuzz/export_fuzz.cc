// Readers of export and import files: one line of an export file, and a bulk-import stream
// (its frame and its body of records).
#include <algorithm>
#include <cmath>
#include <string>

#include "db/bulk_import.h"
#include "db/export_line.h"
#include "fuzz_target.h"

namespace quelm::fuzz::export_fuzz {
namespace {

std::string_view text_of(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

std::vector<uint8_t> bytes_of(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

bool finite(const std::optional<std::vector<float>>& v) {
  return !v || std::all_of(v->begin(), v->end(), [](float x) { return std::isfinite(x); });
}
bool finite(const std::optional<std::map<uint32_t, float>>& v) {
  return !v || std::all_of(v->begin(), v->end(), [](const auto& e) { return std::isfinite(e.second); });
}

// The record form of a bulk-import body, written the way streams made elsewhere write it.
void write_input(JsonWriter& w, const MemoryInput& m) {
  w.begin_object();
  w.key("namespace").string(m.namespace_);
  w.key("key").string(m.key);
  w.key("payload").string(m.payload);
  w.key("metadata");
  write_metadata_json(w, m.metadata);
  if (m.vector) {
    w.key("vector").begin_array();
    for (float x : *m.vector) w.f32(x);
    w.end_array();
  }
  if (m.sparse_vector) {
    w.key("sparse_vector").begin_object();
    for (const auto& [dim, weight] : *m.sparse_vector) w.key(std::to_string(dim)).f32(weight);
    w.end_object();
  }
  w.key("ttl_ms").opt_u64(m.ttl_ms);
  w.key("valid_at_ms").opt_u64(m.valid_at_ms);
  w.key("confidence_class");
  if (m.confidence_class) {
    w.string(confidence_class_wire_str(*m.confidence_class));
  } else {
    w.null();
  }
  w.key("confidence");
  if (m.confidence) {
    w.f32(*m.confidence);
  } else {
    w.null();
  }
  if (m.derived_from) {
    w.key("derived_from").begin_array();
    for (const auto& s : *m.derived_from) w.string(s);
    w.end_array();
  }
  w.key("quarantine").boolean(m.quarantine);
  w.end_object();
}

std::string body_of(const std::vector<MemoryInput>& records) {
  JsonWriter w;
  w.begin_array();
  for (const auto& m : records) write_input(w, m);
  w.end_array();
  return std::move(w).finish().value();
}

std::vector<uint8_t> stream_of(const std::vector<MemoryInput>& records, std::string_view body_suffix = {}) {
  const auto header = encode_bulk_import_header(records.size());
  std::vector<uint8_t> out(header.begin(), header.end());
  const std::string body = body_of(records) + std::string(body_suffix);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

MemoryInput sample_input(int i) {
  MemoryInput m;
  m.namespace_ = "agent/main";
  m.key = "k" + std::to_string(i);
  m.payload = "caf\xC3\xA9 \"quoted\"\n";
  m.metadata = {{"s", Value::string("x")}, {"f", Value::float64(1e16)}, {"l", Value::list_int({1, -2})}};
  if (i % 2 == 0) {
    m.vector = std::vector<float>{0.1f, -2.0f, 3e-7f};
    m.sparse_vector = std::map<uint32_t, float>{{4294967295u, 0.5f}, {0, 1.0f}};
    m.ttl_ms = 60000;
    m.valid_at_ms = 9223372036854775807ULL;
    m.confidence_class = ConfidenceClass::Derived;
    m.confidence = 0.25f;
    m.derived_from = std::vector<std::string>{"parent"};
    m.quarantine = true;
  }
  return m;
}

MemoryExportLine sample_line(int i) {
  MemoryExportLine l;
  l.namespace_ = "agent/main";
  l.key = "k" + std::to_string(i);
  l.payload = "a\nb\xC3\xA9\x01";
  l.metadata = {{"d", Value::date_time(Timestamp::from_unix_ms(1700000000123))}, {"n", Value::null()},
                {"b", Value::list_bool({true, false})}, {"f", Value::list_float({0.00001, -0.0})}};
  l.created_at_ms = 9007199254740993ULL;
  l.updated_at_ms = 2000;
  l.version = 3;
  if (i % 2 == 1) {
    l.vector = std::vector<float>{};
    l.sparse_vector = std::map<uint32_t, float>{{10, 0.5f}, {2, 1.0f}};
    l.expires_at_ms = UINT64_MAX;
    l.superseded_by = "k9";
    l.superseded_at_ms = 3000;
    l.invalid_at_ms = 4000;
    l.confidence_class = ConfidenceClass::Derived;
    l.confidence = 0.5f;
    l.last_validated_at_ms = 5;
    l.derived_from = {"p1", "p2"};
    l.quarantined_at_ms = 6;
    l.quarantine_reason = "explicit_write";
    l.quarantined_by = "system:bulk_import";
    l.quarantine_review_due_ms = 7;
  }
  return l;
}

}  // namespace

QUELM_FUZZ_TARGET(export_line) {
  auto line = read_export_line(text_of(data, size));
  if (!line) return;
  // What was read is written back in the one canonical form, which reads back to the same
  // line when every number is finite (an out-of-range 32-bit float reads as infinite and is
  // written as null), and writes the same bytes again.
  const std::string text = export_line_text(*line).value();
  auto back = read_export_line(text);
  if (finite(line->vector) && finite(line->sparse_vector) && std::isfinite(line->confidence)) {
    QUELM_FUZZ_CHECK(back.has_value() && *back == *line);
    QUELM_FUZZ_CHECK(export_line_text(*back).value() == text);
  }
  (void)record_from_export_line(std::move(*line));
}

QUELM_FUZZ_SEEDS(export_line) {
  std::vector<std::vector<uint8_t>> out;
  for (int i = 0; i < 2; ++i) out.push_back(bytes_of(export_line_text(sample_line(i)).value()));
  MemoryExportLine v1 = sample_line(1);
  v1.schema_version = 1;
  out.push_back(bytes_of(export_line_text(v1).value() + "\r\n"));
  out.push_back(bytes_of(R"([2,"n","k","p",{"a":{"Int":1}},[1,2],{"3":0.5},1,2,3,null,"s",4])"));
  out.push_back(bytes_of(R"({"schema_version":2,"namespace":"n","key":"k","payload":"p","metadata":{},)"
                         R"("created_at_ms":1,"updated_at_ms":2,"version":3,"node_id":[{"x":null}]})"));
  return out;
}

QUELM_FUZZ_TARGET(bulk_import) {
  const std::span<const uint8_t> stream(data, size);
  auto header = read_bulk_import_header(stream);
  // The body after a good frame, or the whole input, so that mutations reach the body reader
  // without having to keep a frame intact.
  const std::string_view body = header ? text_of(data + kBulkImportHeaderBytes, size - kBulkImportHeaderBytes)
                                       : text_of(data, size);
  BulkRecordReader reader(body);
  std::vector<MemoryInput> records;
  for (;;) {
    auto next = reader.next();
    if (!next) {
      // The error stays, and reading all at once fails the same way.
      auto again = reader.next();
      QUELM_FUZZ_CHECK(!again && again.error().to_string() == next.error().to_string());
      auto all = read_bulk_records(body);
      QUELM_FUZZ_CHECK(!all && all.error().to_string() == next.error().to_string());
      return;
    }
    if (!*next) break;
    records.push_back(std::move(**next));
  }
  // Records written back in object form read back the same, when their numbers are finite.
  for (const MemoryInput& m : records) {
    if (!finite(m.vector) || !finite(m.sparse_vector) || (m.confidence && !std::isfinite(*m.confidence))) return;
  }
  auto back = read_bulk_records(body_of(records));
  QUELM_FUZZ_CHECK(back.has_value() && *back == records);
}

QUELM_FUZZ_SEEDS(bulk_import) {
  std::vector<std::vector<uint8_t>> out;
  out.push_back(stream_of({}));
  out.push_back(stream_of({sample_input(0), sample_input(1)}, "\n"));
  out.push_back(stream_of({sample_input(1)}, " x"));
  out.push_back(bytes_of(R"([["n","k","p",{},null,null,null],["n","k","p",{},[1],{"2":3},4,5,{"Asserted":null},1,[],false]])"));
  std::vector<uint8_t> version2 = stream_of({sample_input(0)});
  version2[8] = 2;
  out.push_back(version2);
  return out;
}

}  // namespace quelm::fuzz::export_fuzz
