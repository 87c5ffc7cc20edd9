// The few ways the configuration parsers read Python values.
#pragma once

#include <pybind11/pybind11.h>

#include <climits>
#include <cstdint>
#include <string>

#include "common/py_ref.h"

namespace orlith {

namespace py = pybind11;

// Membership through the object's own __contains__ (sections may be any mapping-like object).
inline bool section_has(py::handle section, const char* key) {
    return section.attr("__contains__")(key).cast<bool>();
}

// Dictionary membership test of a top-level key.
inline bool dict_has(const py::dict& config, const char* key) { return config.contains(key); }

// The binding layer's conversion to a signed 32-bit (64-bit) int: ints, bools and objects with
// __index__; floats, texts and out-of-range values raise the conversion error. Plain ints take a
// direct path (the process calls convert two numbers each); everything else, and every failure,
// goes through the binding layer, so results and error texts are the binding layer's own.
inline int32_t as_int32(py::handle value) {
    if (PyLong_Check(value.ptr())) {
        int overflow = 0;
        const long number = PyLong_AsLongAndOverflow(value.ptr(), &overflow);
        if (!overflow && number >= INT32_MIN && number <= INT32_MAX) return int32_t(number);
    }
    return value.cast<int32_t>();
}

inline int64_t as_int64(py::handle value) {
    if (PyLong_Check(value.ptr())) {
        int overflow = 0;
        const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (!overflow) return int64_t(number);
    }
    return value.cast<int64_t>();
}

// str() of any object, unless it already is a text; UTF-8 bytes.
inline std::string as_text(py::handle value) {
    if (PyUnicode_Check(value.ptr())) return value.cast<std::string>();
    return py::str(value).cast<std::string>();
}

// Reads section[key] into out when the section has the key; out keeps its preset otherwise.
inline void read_int32(py::handle section, const char* key, int32_t& out) {
    if (section_has(section, key)) out = as_int32(section[key]);
}

// The items of any sequence (or iterable), as a tuple that holds a reference to each: parsers
// iterate over it while Python code of the configuration runs (__str__, __index__), and such code
// may empty or change the list the items came from.
inline py::tuple as_items(py::handle value) {
    py::tuple items = steal<py::tuple>(PySequence_Tuple(value.ptr()));
    if (!items) throw py::error_already_set();
    return items;
}

}  // namespace orlith
