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

}  // namespace

py::object make_session_options(py::handle onnxruntime, const session_option_list& options,
                                const char* who) {
    py::object options_class = onnxruntime.attr("SessionOptions");
    py::object made = options_class();
    for (const auto& [name, value] : options) {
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
