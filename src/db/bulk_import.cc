/*
 * Decodes and encodes the fixed frame of an import stream and turns its JSON body into MemoryInput
 * records. The reader's next() remembers the end or the first error and otherwise calls advance(),
 * which opens the array at the start and then reads one element per call, passing each member to
 * read_field by its index in kFields. The frame functions share no state with the reader, so the
 * caller must strip the header itself.
 */
#include "db/bulk_import.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/codec.h"
#include "db/record_json.h"

namespace quelm {
namespace {

namespace rj = record_json;

// A name's position is the case number in read_field and its bit in the masks of kShape, as well
// as its place in a positional record: ttl_ms is 6, the top bit of 0b1011111. Moving a name means
// changing all of these.
constexpr std::string_view kFields[] = {
    "namespace", "key",         "payload",          "metadata",   "vector",       "sparse_vector",
    "ttl_ms",    "valid_at_ms", "confidence_class", "confidence", "derived_from", "quarantine",
};
// namespace, key, payload and metadata must be given. A positional record may stop after
// ttl_ms; one cut shorter is reported at its first missing element up to vector, or at ttl_ms
// (sparse_vector alone is never named).
constexpr rj::RecordShape kShape{"struct MemoryInput", kFields, 0b1111, 0b1011111};

JsonResult<void> read_field(MemoryInput& m, size_t index, JsonReader& r) {
  switch (index) {
    case 0:
      m.namespace_ = QUELM_TRY(rj::read_string(r));
      break;
    case 1:
      m.key = QUELM_TRY(rj::read_string(r));
      break;
    case 2:
      m.payload = QUELM_TRY(rj::read_string(r));
      break;
    case 3:
      m.metadata = QUELM_TRY(rj::read_metadata(r));
      break;
    case 4:
      m.vector = QUELM_TRY(rj::read_vector(r));
      break;
    case 5:
      m.sparse_vector = QUELM_TRY(rj::read_sparse_vector(r));
      break;
    case 6:
      m.ttl_ms = QUELM_TRY(rj::read_opt_u64(r));
      break;
    case 7:
      m.valid_at_ms = QUELM_TRY(rj::read_opt_stored_time(r, "valid_at_ms"));
      break;
    case 8:
      m.confidence_class = QUELM_TRY(rj::read_opt_confidence_class(r));
      break;
    case 9:
      m.confidence = QUELM_TRY(rj::read_opt_f32(r));
      break;
    case 10:
      m.derived_from = QUELM_TRY(rj::read_opt_string_list(r));
      break;
    case 11:
      m.quarantine = QUELM_TRY(rj::read_bool(r));
      break;
  }
  return {};
}

tl::unexpected<Error> short_frame() { return fail(Error(IoError::other("failed to fill whole buffer", "UnexpectedEof"))); }

}  // namespace

Result<BulkImportHeader> read_bulk_import_header(std::span<const uint8_t> stream) {
  if (stream.size() < kBulkImportMagic.size()) return short_frame();
  if (!std::equal(kBulkImportMagic.begin(), kBulkImportMagic.end(), stream.begin())) {
    return fail(Error::validation("header", "invalid magic bytes: expected QDBJSON\\n"));
  }
  if (stream.size() < kBulkImportMagic.size() + 1) return short_frame();
  BulkImportHeader h;
  h.version = stream[8];
  // Tested before the count bytes are required, so that a 9-byte stream of version 2 is refused
  // for its version, not as too short.
  if (h.version != kBulkImportVersion) {
    return fail(Error::validation("version", fmt::format("unsupported format version: {}", h.version)));
  }
  if (stream.size() < kBulkImportHeaderBytes) return short_frame();
  h.declared_count = decode_fixed64(stream.data() + 9);
  return h;
}

std::array<uint8_t, kBulkImportHeaderBytes> encode_bulk_import_header(uint64_t declared_count) {
  std::array<uint8_t, kBulkImportHeaderBytes> out{};
  std::copy(kBulkImportMagic.begin(), kBulkImportMagic.end(), out.begin());
  out[8] = kBulkImportVersion;
  encode_fixed64(out.data() + 9, declared_count);
  return out;
}

Error bulk_body_error(const JsonError& error) {
  return Error::validation("body", "JSON deserialization failed: " + error.to_string());
}

BulkRecordReader::BulkRecordReader(std::string_view body) : reader_(body) {}

JsonResult<std::optional<MemoryInput>> BulkRecordReader::next() {
  if (error_) return tl::unexpected(*error_);
  if (done_) return std::nullopt;
  auto record = advance();
  // Kept so that a later call does not read on from wherever in the body the reader stopped.
  if (!record) error_ = record.error();
  return record;
}

JsonResult<std::optional<MemoryInput>> BulkRecordReader::advance() {
  if (!started_) {
    // A body that is not an array is read as a value to describe it in the message; if that value
    // is malformed, the reader's own error is returned instead.
    if (QUELM_TRY(reader_.peek_type()) != JsonValue::Type::kArray) {
      const JsonValue v = QUELM_TRY(reader_.read_value());
      return tl::unexpected(reader_.error_after(json_invalid_type_message(v, "a sequence")));
    }
    QUELM_TRY(reader_.expect_array());
    started_ = true;
  }
  if (!QUELM_TRY(reader_.next_element())) {
    // Runs before done_ is set, so that text after the closing bracket is an error and not a
    // normal end.
    QUELM_TRY(reader_.finish());
    done_ = true;
    return std::nullopt;
  }
  // Fresh for each record, so members left out keep their defaults, not the values of the record
  // before.
  MemoryInput m;
  QUELM_TRY(rj::read_record(reader_, kShape, [&](size_t index, JsonReader& r) { return read_field(m, index, r); }));
  return std::optional<MemoryInput>(std::move(m));
}

JsonResult<std::vector<MemoryInput>> read_bulk_records(std::string_view body) {
  BulkRecordReader reader(body);
  std::vector<MemoryInput> out;
  while (auto record = QUELM_TRY(reader.next())) out.push_back(std::move(*record));
  return out;
}

}  // namespace quelm
