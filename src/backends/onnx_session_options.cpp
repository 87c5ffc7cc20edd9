#include "backends/onnx_session_options.h"

#include <string>

#include "common/log.h"
#include "common/py_ref.h"
#include "config/py_access.h"

namespace orlith {

namespace py = pybind11;

namespace {

std::string repr_text(py::handle value) { return as_text(py::repr(value)); }

// The member names of an enumeration type, for the Error line: "ORT_SEQUENTIAL, ORT_PARALLEL".
std::string member_names(py::handle members) {
    std::string names;
    for (py::handle name : members) names += (names.empty() ? "" : ", ") + as_text(name);
    return names;
}

// The one key that is not an attribute: session configuration entries ("session.intra_op.
// allow_spinning", ...) are reached only through add_session_config_entry.
constexpr const char* kConfigEntries = "config_entries";

// Gives each entry of the mapping to add_session_config_entry, in the mapping's order; false
// after an Error line naming the entry. onnxruntime checks only the key's length here; the values
// are read (and some refused) when the session is made.
bool add_config_entries(py::handle made, py::handle entries, const char* who) {
    if (!PyMapping_Check(entries.ptr()) || !py::hasattr(entries, "items")) {
        log_error("%s session_options: \"%s\" must be a mapping of texts to texts, not %s\n", who,
                  kConfigEntries, repr_text(entries).c_str());
        return false;
    }
    for (py::handle item : entries.attr("items")()) {
        py::tuple pair(borrow(item));
        if (!PyUnicode_Check(pair[0].ptr()) || !PyUnicode_Check(pair[1].ptr())) {
            log_error("%s session_options: bad entry %s: %s in \"%s\", expected texts\n", who,
                      repr_text(pair[0]).c_str(), repr_text(pair[1]).c_str(), kConfigEntries);
            return false;
        }
        try {
            made.attr("add_session_config_entry")(pair[0], pair[1]);
        } catch (const py::error_already_set& error) {
            log_error("%s session_options: entry %s in \"%s\" refused: %s\n", who,
                      repr_text(pair[0]).c_str(), kConfigEntries,
                      as_text(py::str(error.value())).c_str());
            return false;
        }
        log_debug("%s session_options: %s entry %s = %s\n", who, kConfigEntries,
                  repr_text(pair[0]).c_str(), repr_text(pair[1]).c_str());
    }
    return true;
}

}  // namespace

py::object make_session_options(py::handle onnxruntime, const session_option_list& options,
                                const char* who) {
    py::object options_class = onnxruntime.attr("SessionOptions");
    py::object made = options_class();
    for (const auto& [name, value] : options) {
        if (name == kConfigEntries) {
            if (!add_config_entries(made, value, who)) return py::object();
            continue;
        }
        // Only data attributes: a method name (add_session_config_entry, ...) is not an option.
        py::object descriptor = steal(PyObject_GetAttrString(options_class.ptr(), name.c_str()));
        if (!descriptor) PyErr_Clear();
        if (!descriptor || !PyObject_TypeCheck(descriptor.ptr(), &PyProperty_Type)) {
            log_error("%s session_options: unknown option \"%s\"\n", who, name.c_str());
            return py::object();
        }
        py::object given = value;
        py::object current = made.attr(name.c_str());
        py::handle current_type = py::type::handle_of(current);
        if (py::hasattr(current_type, "__members__") && PyUnicode_Check(value.ptr())) {
            py::object members = current_type.attr("__members__");
            if (!members.contains(value)) {
                log_error("%s session_options: bad value %s for \"%s\", expected one of %s\n", who,
                          repr_text(value).c_str(), name.c_str(), member_names(members).c_str());
                return py::object();
            }
            given = members[value];
        }
        try {
            made.attr(name.c_str()) = given;
        } catch (const py::error_already_set& error) {
            // The binding layer's own text runs over several lines of signatures; the type the
            // option holds says it shorter.
            log_error("%s session_options: bad value %s for \"%s\", expected %s (%s)\n", who,
                      repr_text(value).c_str(), name.c_str(),
                      as_text(current_type.attr("__name__")).c_str(),
                      as_text(error.type().attr("__name__")).c_str());
            return py::object();
        }
        log_debug("%s session_options: %s = %s\n", who, name.c_str(), repr_text(given).c_str());
    }
    return made;
}

}  // namespace orlith
