// The table of contents of a container: each section's name, position and length, in the
// order the sections were written. Plain values; a section reader has its own file handle,
// so several threads may read sections of one file at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/common/error.h"
#include "store/common/file.h"

namespace quelm::store::packlet {

// A buffered reader (8192 bytes) that ends after its section's last byte.
using SectionReader = FileReader;

struct TocEntry {
  std::string name;  // plain bytes, not necessarily text
  uint64_t pos = 0;
  uint64_t len = 0;

  // Opens `path` anew and returns a reader over this section. A section that reaches past
  // the end of the file is refused with an UnexpectedEof error before anything is read. The
  // reader reads through `ops`, which must outlive it.
  IoResult<SectionReader> buf_reader(const std::string& path, FileOps& ops) const;

  // "TocEntry { name: \"a\", pos: 0, len: 3 }".
  std::string debug() const;

  friend bool operator==(const TocEntry&, const TocEntry&) = default;
};

struct Toc {
  std::vector<TocEntry> entries;

  // The first entry with this name.
  const TocEntry* section(std::string_view name) const;
};

}  // namespace quelm::store::packlet
