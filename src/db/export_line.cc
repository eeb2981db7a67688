/*
 * Turns records into export lines and back. Writing goes through export_line_from_record and
 * write_export_line. Reading goes through read_export_line, which only fills a MemoryExportLine,
 * and record_from_export_line, which settles what an older line means and checks fields against
 * each other. The reader works by position: kExportFields gives a key its index, and the index
 * picks the case in read_field or read_text_fields, so names, cases and the masks of kExportShape
 * must change together.
 */
#include "db/export_line.h"

#include <fmt/format.h>

#include <charconv>

#include "db/node_id.h"
#include "db/record_json.h"
#include "db/validation.h"

namespace quelm {
namespace {

namespace rj = record_json;

// The index is also the place in the array form, so a name inserted in the middle would shift the
// cases and mask bits behind it. superseded_by, at index 11, is the first value an array may leave
// out.
constexpr std::string_view kExportFields[] = {
    "schema_version",   "namespace",         "key",
    "payload",          "metadata",          "vector",
    "sparse_vector",    "created_at_ms",     "updated_at_ms",
    "version",          "expires_at_ms",     "superseded_by",
    "superseded_at_ms", "valid_at_ms",       "invalid_at_ms",
    "confidence_class", "confidence",        "last_validated_at_ms",
    "derived_from",     "quarantined_at_ms", "quarantine_reason",
    "quarantined_by",   "quarantine_review_due_ms",
};
// Catches an added or dropped name, but not two names swapped.
static_assert(std::size(kExportFields) == 23);
// Required in an object: schema_version to metadata, created_at_ms, updated_at_ms, version. An
// array must reach expires_at_ms.
constexpr rj::RecordShape kExportShape{"struct MemoryExportLine", kExportFields, 0b1110011111, 0b11111111111};

// Takes the indices that read_field has no case for. An index unknown to both switches would
// return success with its value unread, so each name in the table needs a case in one of them.
JsonResult<void> read_text_fields(MemoryExportLine& l, size_t index, JsonReader& r) {
  switch (index) {
    case 1:
      l.namespace_ = QUELM_TRY(rj::read_string(r));
      break;
    case 2:
      l.key = QUELM_TRY(rj::read_string(r));
      break;
    case 3:
      l.payload = QUELM_TRY(rj::read_string(r));
      break;
    case 11:
      l.superseded_by = QUELM_TRY(rj::read_opt_string(r));
      break;
    case 18:
      l.derived_from = QUELM_TRY(rj::read_string_list(r));
      break;
    case 20:
      l.quarantine_reason = QUELM_TRY(rj::read_opt_string(r));
      break;
    case 21:
      l.quarantined_by = QUELM_TRY(rj::read_opt_string(r));
      break;
  }
  return {};
}

JsonResult<void> read_field(MemoryExportLine& l, size_t index, JsonReader& r) {
  switch (index) {
    case 0:
      l.schema_version = QUELM_TRY(rj::read_u32(r));
      break;
    case 4:
      l.metadata = QUELM_TRY(rj::read_metadata(r));
      break;
    case 5:
      l.vector = QUELM_TRY(rj::read_vector(r));
      break;
    case 6:
      l.sparse_vector = QUELM_TRY(rj::read_sparse_vector(r));
      break;
    case 7:
      l.created_at_ms = QUELM_TRY(rj::read_stored_time(r, "created_at_ms"));
      break;
    case 8:
      l.updated_at_ms = QUELM_TRY(rj::read_stored_time(r, "updated_at_ms"));
      break;
    case 9:
      // Not a time, but held to the same limit below 2^63 as the stored times.
      l.version = QUELM_TRY(rj::read_stored_time(r, "version"));
      break;
    case 10:
      l.expires_at_ms = QUELM_TRY(rj::read_opt_u64(r));
      break;
    case 12:
      l.superseded_at_ms = QUELM_TRY(rj::read_opt_stored_time(r, "superseded_at_ms"));
      break;
    case 13:
      l.valid_at_ms = QUELM_TRY(rj::read_stored_time(r, "valid_at_ms"));
      break;
    case 14:
      l.invalid_at_ms = QUELM_TRY(rj::read_opt_stored_time(r, "invalid_at_ms"));
      break;
    case 15:
      l.confidence_class = QUELM_TRY(rj::read_confidence_class(r));
      break;
    case 16:
      // Only read here: derived_from may come later in the line, so validate_confidence_fields
      // checks confidence, class and parents together once the line is complete.
      l.confidence = QUELM_TRY(rj::read_f32(r));
      break;
    case 17:
      l.last_validated_at_ms = QUELM_TRY(rj::read_opt_stored_time(r, "last_validated_at_ms"));
      break;
    case 19:
      l.quarantined_at_ms = QUELM_TRY(rj::read_opt_stored_time(r, "quarantined_at_ms"));
      break;
    case 22:
      l.quarantine_review_due_ms = QUELM_TRY(rj::read_opt_u64(r));
      break;
    default:
      return read_text_fields(l, index, r);
  }
  return {};
}

// Keeps an absent vector apart from an empty one: the first becomes null, the second an empty
// array.
void write_vector(JsonWriter& w, const std::optional<std::vector<float>>& v) {
  if (!v) {
    w.null();
    return;
  }
  w.begin_array();
  for (float x : *v) w.f32(x);
  w.end_array();
}

void write_sparse_vector(JsonWriter& w, const std::optional<std::map<uint32_t, float>>& v) {
  if (!v) {
    w.null();
    return;
  }
  w.begin_object();
  // The map iterates by number, so dimension 2 comes before 10, which sorting the quoted keys as
  // text would reverse.
  for (const auto& [dim, weight] : *v) {
    // The largest uint32_t, 4294967295, has 10 digits, so to_chars cannot run out of room and its
    // error code is not looked at. It writes no terminating NUL, hence the length taken from end.
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, dim).ptr;
    w.key(std::string_view(digits, size_t(end - digits))).f32(weight);
  }
  w.end_object();
}

void write_string_list(JsonWriter& w, const std::vector<std::string>& v) {
  w.begin_array();
  for (const auto& s : v) w.string(s);
  w.end_array();
}

}  // namespace

MemoryExportLine export_line_from_record(MemoryRecord r) {
  MemoryExportLine l;
  // The cast narrows the assignment to the shared base, which moves the strings and vectors
  // without naming each field.
  static_cast<MemoryFields&>(l) = std::move(r);
  l.schema_version = kExportSchemaVersion;
  return l;
}

// Returns no status: a text that is not valid UTF-8 shows up as an error only at the writer's
// finish().
void write_export_line(JsonWriter& w, const MemoryExportLine& l) {
  w.begin_object();
  w.key("schema_version").u64(l.schema_version);
  w.key("namespace").string(l.namespace_);
  w.key("key").string(l.key);
  w.key("payload").string(l.payload);
  w.key("metadata");
  write_metadata_json(w, l.metadata);
  w.key("vector");
  write_vector(w, l.vector);
  w.key("sparse_vector");
  write_sparse_vector(w, l.sparse_vector);
  w.key("created_at_ms").u64(l.created_at_ms);
  w.key("updated_at_ms").u64(l.updated_at_ms);
  w.key("version").u64(l.version);
  w.key("expires_at_ms").opt_u64(l.expires_at_ms);
  w.key("superseded_by").opt_string(l.superseded_by);
  w.key("superseded_at_ms").opt_u64(l.superseded_at_ms);
  w.key("valid_at_ms").u64(l.valid_at_ms);
  w.key("invalid_at_ms").opt_u64(l.invalid_at_ms);
  w.key("confidence_class").string(confidence_class_wire_str(l.confidence_class));
  w.key("confidence").f32(l.confidence);
  w.key("last_validated_at_ms").opt_u64(l.last_validated_at_ms);
  w.key("derived_from");
  write_string_list(w, l.derived_from);
  w.key("quarantined_at_ms").opt_u64(l.quarantined_at_ms);
  w.key("quarantine_reason").opt_string(l.quarantine_reason);
  w.key("quarantined_by").opt_string(l.quarantined_by);
  w.key("quarantine_review_due_ms").opt_u64(l.quarantine_review_due_ms);
  w.end_object();
}

Result<std::string> export_line_text(const MemoryExportLine& line) {
  JsonWriter w;
  write_export_line(w, line);
  return std::move(w).finish();
}

JsonResult<MemoryExportLine> read_export_line(std::string_view text) {
  JsonReader r(text);
  MemoryExportLine line;
  QUELM_TRY(rj::read_record(r, kExportShape,
                            [&](size_t index, JsonReader& reader) { return read_field(line, index, reader); }));
  // Without this, text after the closing brace would pass unnoticed.
  QUELM_TRY(r.finish());
  return line;
}

Result<MemoryRecord> record_from_export_line(MemoryExportLine l) {
  if (l.schema_version < kOldestExportSchemaVersion || l.schema_version > kExportSchemaVersion) {
    return fail(Error::validation("schema_version", fmt::format("unsupported memory export schema_version {}; supported: {}..={}",
                                                                l.schema_version, kOldestExportSchemaVersion,
                                                                kExportSchemaVersion)));
  }
  MemoryRecord r;
  // Taken before l is moved from.
  const bool version_1 = l.schema_version == 1;
  static_cast<MemoryFields&>(r) = std::move(l);
  // Must come before the comparison with invalid_at_ms: with created_at_ms 500, valid_at_ms 0 and
  // invalid_at_ms 400, the start becomes 500 and the line is refused, while a start of 0 would
  // pass.
  if (r.valid_at_ms == 0) r.valid_at_ms = r.created_at_ms;
  if (version_1) {
    // A version 1 line knew no provenance, validity end or quarantine: its values for them are
    // dropped, and a superseded record's validity ends when it was superseded.
    r.invalid_at_ms = r.superseded_by ? r.superseded_at_ms : std::nullopt;
    // Set before the validation below, which therefore sees these values and not the line's own: a
    // version 1 line with confidence 0.2 imports with 1.0.
    r.confidence_class = ConfidenceClass::Asserted;
    r.confidence = 1.0f;
    r.derived_from.clear();
    r.last_validated_at_ms = std::nullopt;
    r.quarantined_at_ms = std::nullopt;
    r.quarantine_reason = std::nullopt;
    r.quarantined_by = std::nullopt;
    r.quarantine_review_due_ms = std::nullopt;
  }
  QUELM_TRY(validate_confidence_fields(r.confidence, r.confidence_class, r.derived_from));
  // Equal bounds pass, and a record without invalid_at_ms has no end to compare with.
  if (r.invalid_at_ms && r.valid_at_ms > *r.invalid_at_ms) {
    return fail(Error::validation(
        "invalid_at_ms", fmt::format("valid_at_ms ({}) must be <= invalid_at_ms ({})", r.valid_at_ms, *r.invalid_at_ms)));
  }
  // Computed here because a line does not carry it; a node id written into the file would be
  // skipped as an unknown key.
  r.node_id = memory_node_id(r.namespace_, r.key);
  return r;
}

}  // namespace quelm
