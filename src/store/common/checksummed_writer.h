// ChecksummedWriter: passes every byte written, in order, through a streaming XXH3-128
// state and on to the writer it wraps, so the checksum of a whole file is known when it is
// finished. Flush and position go straight through. One thread at a time.
#pragma once

#include "store/common/hash.h"
#include "store/common/writer.h"

namespace quelm::store {

class ChecksummedWriter final : public Writer {
 public:
  explicit ChecksummedWriter(Writer& inner) : inner_(inner) {}

  IoResult<void> write(ByteView bytes) override {
    hasher_.update(bytes);
    return inner_.write(bytes);
  }
  IoResult<void> flush() override { return inner_.flush(); }
  IoResult<uint64_t> position() override { return inner_.position(); }

  Checksum checksum() const { return Checksum(hasher_.digest()); }
  Writer& inner() { return inner_; }

 private:
  Writer& inner_;
  Hasher128 hasher_;
};

}  // namespace quelm::store
