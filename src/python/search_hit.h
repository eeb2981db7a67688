// `SearchHit`: one search hit, a stored record with the score the search gave it. Like
// `Record` it keeps the record in its engine form and converts each attribute when it is
// read, through the same record getters (record_types.h); it adds `score`, `id` (the node id
// again) and `__array_interface__`.
//
// Made only by the module (new_search_hit); not instantiable or subclassable from Python.
// Needs the interpreter lock.
#pragma once

#include "py_ref.h"

#include <span>

#include "model/value.h"

namespace quelm::py {

// The class object (borrowed), built on first use; nullptr with the error set.
PyTypeObject* search_hit_type();

// A new `SearchHit` taking over `record`; empty with the error set.
PyRef new_search_hit(MemoryRecord record, float score);

}  // namespace quelm::py
