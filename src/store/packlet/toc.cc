/*
 * Looks up sections in a container's table of contents and opens a bounded reader over one, after
 * checking its range against the file's real size.
 */
#include "store/packlet/toc.h"

#include <fmt/format.h>

namespace quelm::store::packlet {

namespace {
constexpr size_t kSectionBufferSize = 8192;
}

IoResult<SectionReader> TocEntry::buf_reader(const std::string& path, FileOps& ops) const {
  File file = QUELM_TRY(File::open_read(path, ops));
  const uint64_t size = QUELM_TRY(file.size());
  // Subtracting after the first test cannot wrap, while pos + len could. With size 100 and pos 90,
  // a len of 20 exceeds the 10 bytes left.
  if (pos > size || len > size - pos) {
    return io_fail(unexpected_eof(fmt::format("section {:?} at {} with length {} reaches past the end of the file ({} bytes)",
                                              name, pos, len, size)));
  }
  return SectionReader(std::move(file), pos, len, kSectionBufferSize);
}

std::string TocEntry::debug() const {
  return fmt::format("TocEntry {{ name: {:?}, pos: {}, len: {} }}", name, pos, len);
}

const TocEntry* Toc::section(std::string_view name) const {
  for (const TocEntry& e : entries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

}  // namespace quelm::store::packlet
