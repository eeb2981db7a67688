/*
 * Gathers small writes in memory and passes them to the file in larger pieces, counting both parts
 * for the position.
 */
#include "store/common/writer.h"

namespace quelm::store {

FileWriter::FileWriter(File file, size_t buffer_size) : file_(std::move(file)), capacity_(buffer_size) {
  buf_.reserve(capacity_);
}

IoResult<void> FileWriter::write(ByteView bytes) {
  if (buf_.size() + bytes.size() > capacity_) {
    QUELM_TRY(flush());
    // Earlier bytes are already flushed, so order holds. With capacity 65536 and 100 bytes
    // buffered, 65500 more flush the 100 and are then buffered.
    if (bytes.size() >= capacity_) {
      QUELM_TRY(file_.write_all(bytes));
      written_ += bytes.size();
      return {};
    }
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  return {};
}

IoResult<void> FileWriter::flush() {
  if (buf_.empty()) return {};
  QUELM_TRY(file_.write_all(buf_));
  written_ += buf_.size();
  buf_.clear();
  return {};
}

IoResult<void> FileWriter::sync_all() {
  QUELM_TRY(flush());
  return file_.sync_all();
}

}  // namespace quelm::store
