// Writer: turns a byte stream into a container file. The caller marks where each named
// section starts; `into_inner` appends the table of contents and the trailer. The inner
// writer is borrowed (normally a ChecksummedWriter over a FileWriter, so that the checksum of
// the whole file is known when the container is finished). One thread at a time.
//
// A Writer abandoned before `into_inner` leaves a file without trailer, which Reader refuses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/common/writer.h"
#include "store/packlet/toc.h"

namespace quelm::store::packlet {

class Writer final : public store::Writer {
 public:
  explicit Writer(store::Writer& inner) : inner_(inner) {}

  // Closes the current section; the bytes written from now on belong to `name`.
  IoResult<void> start(std::string_view name);
  // Closes the current section: an entry for it unless nothing at all has been written to
  // the file yet.
  IoResult<void> append_toc_entry();
  // Closes the last section, writes the table of contents and the trailer, flushes, and
  // hands back the inner writer. More than 2^32 - 1 sections or a name over 65535 bytes is
  // refused with an InvalidInput error before any of the table of contents is written.
  IoResult<store::Writer*> into_inner();

  IoResult<void> write(ByteView bytes) override { return inner_.write(bytes); }
  IoResult<void> flush() override { return inner_.flush(); }
  IoResult<uint64_t> position() override { return inner_.position(); }

  const std::vector<TocEntry>& entries() const { return entries_; }

 private:
  store::Writer& inner_;
  std::string current_name_;
  uint64_t section_start_ = 0;
  std::vector<TocEntry> entries_;
};

}  // namespace quelm::store::packlet
