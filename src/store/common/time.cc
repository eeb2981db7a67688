/*
 * Reads the system clock and turns a time before the epoch into an error instead of a negative
 * duration.
 */
#include "store/common/time.h"

namespace quelm::store {

StoreResult<std::chrono::nanoseconds> unix_timestamp() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return store::fail(IoError::other("time went backwards"));
  return std::chrono::duration_cast<std::chrono::nanoseconds>(since);
}

}  // namespace quelm::store
