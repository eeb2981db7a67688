// Where a separated value lives: ValueHandle locates one record of a blob file, and
// BlobIndirection is what a table stores in place of the value (the value of an entry of type
// Indirection). Plain values. Layouts in docs/blob_format.md.
#pragma once

#include <cstdint>
#include <string>

#include "base/codec.h"
#include "store/common/error.h"

namespace quelm::store::blob {

struct ValueHandle {
  uint64_t blob_file_id = 0;
  uint64_t offset = 0;  // of the record's "BLOB" magic in the file
  uint32_t on_disk_size = 0;  // the record's stored value length

  friend bool operator==(const ValueHandle&, const ValueHandle&) = default;
};

struct BlobIndirection {
  ValueHandle vhandle;
  uint32_t size = 0;  // the value's uncompressed length

  friend bool operator==(const BlobIndirection&, const BlobIndirection&) = default;
};

// Four unsigned LEB128 numbers: offset, blob file id, on-disk size, size (the offset first).
void encode_into(Bytes& out, const BlobIndirection& v);
// Reads the four numbers from the start of `in` and ignores anything after them. Input that
// ends early is UnexpectedEof "could not read byte"; a number too long for its field is
// InvalidData.
StoreResult<BlobIndirection> decode_blob_indirection(ByteView in);

}  // namespace quelm::store::blob
