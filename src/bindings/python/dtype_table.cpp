#include "bindings/python/dtype_table.h"

#include "common/dtype.h"

namespace py = pybind11;

namespace orlith {
namespace {

// The hosts that run an engine with nodes of a type. Python callers hand over arrays of any
// type. The C calls take raw buffers, which carry every type but str, whose elements are
// interpreter texts; the Java calls carry the types that the table gives a Java array.
py::tuple hosts_of(const dtype_row& row) {
    py::list hosts;
    hosts.append("python");
    if (row.code != STR) hosts.append("c");
    if (row.java_signature) hosts.append("java");
    return py::tuple(hosts);
}

py::list dtype_table() {
    py::list rows;
    for (const dtype_row& row : kDtypeTable) {
        py::list names;
        for (const char* name : row.names) {
            if (name) names.append(name);
        }
        py::dict entry;
        entry["code"] = row.code;
        entry["names"] = py::tuple(names);
        entry["canonical"] = row.canonical;
        entry["format"] = row.format;
        entry["width"] = row.width;
        entry["hosts"] = hosts_of(row);
        rows.append(entry);
    }
    return rows;
}

constexpr const char* kDtypeTableDoc =
    R"doc(Returns the library's element types, one dict per type code.

Each dict: "code" (the number the C and Java interfaces use), "names" (the configuration names
that select it, matched ignoring case; empty for codes no name selects), "canonical" (the name a
node's type takes), "format" (NumPy's one-letter type code), "width" (bytes per element in a raw
buffer) and "hosts" (those that run an engine with such nodes: "python", "c", "java"). A
configured name outside every "names" is read as int64, and C and Java hosts refuse the engine.)doc";

}  // namespace

void add_dtype_table(py::module_& m) { m.def("dtype_table", &dtype_table, kDtypeTableDoc); }

}  // namespace orlith
