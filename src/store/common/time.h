// The wall clock as the store records it (a table's creation time).
#pragma once

#include <chrono>

#include "store/common/error.h"

namespace quelm::store {

// Time since the Unix epoch. A clock set before the epoch fails with "time went backwards".
StoreResult<std::chrono::nanoseconds> unix_timestamp();

}  // namespace quelm::store
