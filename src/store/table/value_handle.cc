#include "store/table/value_handle.h"

#include <algorithm>

namespace quelm::store::blob {

namespace {

// One number through the shared varint decoder; input that stops inside a number is the
// end-of-file error callers match on, anything else malformed.
template <class T>
StoreResult<T> read_number(Decoder& in, quelm::Result<T> (Decoder::*read)()) {
  const ByteView rest(in.position(), in.remaining());
  auto v = (in.*read)();
  if (v) return *v;
  const bool ran_out = std::all_of(rest.begin(), rest.end(), [](uint8_t b) { return (b & 0x80) != 0; });
  if (ran_out) return store::fail(unexpected_eof("could not read byte"));
  return store::fail(invalid_data("malformed LEB128 integer"));
}

}  // namespace

void encode_into(Bytes& out, const BlobIndirection& v) {
  Encoder e(out);
  e.varint(v.vhandle.offset);
  e.varint(v.vhandle.blob_file_id);
  e.varint(v.vhandle.on_disk_size);
  e.varint(v.size);
}

StoreResult<BlobIndirection> decode_blob_indirection(ByteView in) {
  Decoder d(in);
  BlobIndirection v;
  v.vhandle.offset = QUELM_TRY(read_number(d, &Decoder::varint64));
  v.vhandle.blob_file_id = QUELM_TRY(read_number(d, &Decoder::varint64));
  v.vhandle.on_disk_size = QUELM_TRY(read_number(d, &Decoder::varint32));
  v.size = QUELM_TRY(read_number(d, &Decoder::varint32));
  return v;
}

}  // namespace quelm::store::blob
