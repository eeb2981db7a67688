/*
 * Writes the framing of a container around section data: each start closes the section before it,
 * and into_inner closes the last one, then appends the table of contents and the trailer. Section
 * bounds come from the inner writer's position, so bytes count towards whichever section is open
 * when they are written.
 */
#include "store/packlet/writer.h"

#include <fmt/format.h>

#include <limits>

#include "base/log.h"
#include "store/common/hash.h"
#include "store/packlet/log_targets.h"
#include "store/packlet/trailer.h"

namespace quelm::store::packlet {

namespace {
void trace(std::string_view message) { log_event(LogLevel::Trace, kWriterTarget, message); }
}  // namespace

IoResult<void> Writer::start(std::string_view name) {
  // Must run before the name changes, as it files the finished section under the old
  // current_name_.
  QUELM_TRY(append_toc_entry());
  current_name_ = std::string(name);
  return {};
}

IoResult<void> Writer::append_toc_entry() {
  QUELM_TRY(inner_.flush());
  const uint64_t p = QUELM_TRY(inner_.position());
  // Position 0 means no bytes precede this point, so the first start records nothing. With a
  // section begun at 10 and the position now 25, the entry gets length 15.
  if (p != 0) {
    entries_.push_back(TocEntry{std::move(current_name_), section_start_, p - section_start_});
    current_name_.clear();
  }
  section_start_ = p;
  return {};
}

IoResult<store::Writer*> Writer::into_inner() {
  trace("Finishing archive");
  QUELM_TRY(append_toc_entry());
  QUELM_TRY(inner_.flush());
  const uint64_t toc_pos = QUELM_TRY(inner_.position());

  if (entries_.size() > std::numeric_limits<uint32_t>::max()) {
    return io_fail(invalid_input("table of contents should not have 4 billion or more entries"));
  }
  for (const TocEntry& e : entries_) {
    // Both limits are checked before any table byte is written, because the casts below would cut
    // larger values: a name of 65,536 bytes would be recorded with length 0.
    if (e.name.size() > std::numeric_limits<uint16_t>::max()) {
      return io_fail(invalid_input("section name should not be longer than 65535"));
    }
  }

  trace("Writing ToC");
  if (log_enabled()) {
    std::string text = "ToC: [";
    for (size_t i = 0; i < entries_.size(); ++i) text += (i ? ", " : "") + entries_[i].debug();
    trace(text + "]");
  }
  Bytes toc(kTocMagic.begin(), kTocMagic.end());
  put_fixed32(toc, static_cast<uint32_t>(entries_.size()));
  for (const TocEntry& e : entries_) {
    put_fixed64(toc, e.pos);
    put_fixed64(toc, e.len);
    put_fixed16(toc, static_cast<uint16_t>(e.name.size()));
    toc.insert(toc.end(), e.name.begin(), e.name.end());
  }
  const Checksum checksum(hash128(toc));
  QUELM_TRY(inner_.write(toc));
  QUELM_TRY(inner_.flush());
  // The trailer stores the table's length as the distance from toc_pos. One section with a
  // one-byte name gives 4 + 4 + 18 + 1 = 27.
  const uint64_t toc_end = QUELM_TRY(inner_.position());

  trace("Writing trailer");
  Bytes trailer(kTrailerMagic.begin(), kTrailerMagic.end());
  trailer.push_back(kFormatVersion);
  trailer.push_back(kChecksumTypeXxh3);
  const auto sum = checksum.to_le_bytes();
  trailer.insert(trailer.end(), sum.begin(), sum.end());
  put_fixed64(trailer, toc_pos);
  put_fixed64(trailer, toc_end - toc_pos);
  QUELM_TRY(inner_.write(trailer));
  QUELM_TRY(inner_.flush());
  return &inner_;
}

}  // namespace quelm::store::packlet
