// The store suites use the shared file fixtures under their own namespace.
#pragma once

#include "testing/temp_dir.h"

namespace quelm::store::testing {

using quelm::testing::list_dir;
using quelm::testing::read_file;
using quelm::testing::TempDir;
using quelm::testing::write_file;

}  // namespace quelm::store::testing
