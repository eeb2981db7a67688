// Dense vectors across the Python boundary, as 32-bit floats.
//
// In: `extract_vector` reads a vector argument. A one-dimensional native-order buffer of
// 32-bit floats (a NumPy float32 array) is copied straight from memory; a C-contiguous native
// buffer of 64-bit floats is narrowed in one loop; a `Vector` is copied; anything else is read
// as a sequence of numbers, one element at a time. A str, bytes, a bytearray and any buffer of
// more than one dimension are refused with TypeError. Every value must be finite and fit a
// 32-bit float: NaN, infinities and doubles whose 32-bit rounding overflows are refused with
// ValueError.
//
// Out: `try_numpy_array` hands stored floats to Python as a NumPy float32 array when NumPy
// can be imported (it is imported on first need, never required). `Vector` owns its floats
// and is what NumPy reads through `__array_interface__` (always from a bytes copy) and what
// Python gets without NumPy; `VectorIter` iterates over a copy.
//
// Everything here runs with the interpreter lock held. A Vector's borrow flag only guards
// against re-entrant use on one thread (Python code run while `__setstate__` converts its
// argument touching the same object).
#pragma once

#include "py_ref.h"

#include <optional>
#include <span>
#include <vector>

namespace quelm::py {

// Whether a buffer format names one native-order element of type `code` ("f", "@f", "=f",
// "<f" for 'f'). A byte-swapped (">f") or other format read as native would be garbage.
bool native_format(const char* format, char code);

// nullopt with TypeError (not a vector at all) or ValueError (a value that is not finite or
// out of the 32-bit range) set.
std::optional<std::vector<float>> extract_vector(PyObject* obj);

// A NumPy float32 array holding a copy of `values`; an empty PyRef (no error set) when NumPy
// cannot be imported; nullopt with the error set when a step fails.
std::optional<PyRef> try_numpy_array(std::span<const float> values);

// The NumPy array interface of `values`: {"shape": (n,), "typestr": "<f4", "data": a bytes
// copy, "version": 3}. Nothing refers back to `values`.
PyRef array_interface_dict(std::span<const float> values);

// The class objects (borrowed), built on first use; nullptr with the error set.
PyTypeObject* vector_type();
PyTypeObject* vector_iter_type();

// A new Vector taking over `values`; empty with the error set on failure.
PyRef new_vector(std::vector<float> values);

}  // namespace quelm::py
