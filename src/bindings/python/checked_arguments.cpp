#include "bindings/python/checked_arguments.h"

#include <climits>

#include "common/py_ref.h"

namespace py = pybind11;

namespace orlith {

std::string documented(const parameter_list& parameters, const char* text) {
    std::string help = std::string(parameters.help_name) + parameters.shown;
    if (*text) help += std::string("\n\n") + text;
    return help;
}

namespace {

std::string quoted(const char* name) { return std::string("'") + name + "'"; }

const char* type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

}  // namespace

bound_arguments::bound_arguments(const parameter_list& parameters, const py::args& args,
                                 const py::kwargs& kwargs)
    : parameters_(parameters), values_(parameters.names.size()) {
    // The types are all a refusal may show, so they are written down before anything is bound.
    for (py::handle value : args) {
        if (!given_types_.empty()) given_types_ += ", ";
        given_types_ += type_name(value);
    }
    for (auto item : kwargs) {
        if (!given_types_.empty()) given_types_ += ", ";
        given_types_ += PyUnicode_Check(item.first.ptr()) ? item.first.cast<std::string>() : "?";
        given_types_ += std::string("=") + type_name(item.second);
    }
    const size_t count = parameters.names.size();
    if (args.size() > count) {
        refuse("takes at most " + std::to_string(count) +
               (count == 1 ? " argument (" : " arguments (") + std::to_string(args.size()) +
               " given)");
    }
    for (size_t i = 0; i < args.size(); ++i) values_[i] = args[i];
    for (auto item : kwargs) {
        if (!PyUnicode_Check(item.first.ptr())) refuse("keywords must be texts");
        const std::string name = item.first.cast<std::string>();
        size_t at = 0;
        while (at < count && name != parameters.names[at]) ++at;
        if (at == count) refuse("unexpected keyword argument " + quoted(name.c_str()));
        if (at < parameters.positional_only)
            refuse("argument " + quoted(name.c_str()) + " is positional-only");
        if (values_[at]) refuse("argument " + quoted(name.c_str()) + " given twice");
        values_[at] = item.second;
    }
    for (size_t i = 0; i < parameters.required; ++i) {
        if (!values_[i]) refuse("missing argument " + quoted(parameters.names[i]));
    }
}

void bound_arguments::refuse(const std::string& problem) const {
    throw py::type_error(
        std::string(parameters_.function) + "(): incompatible function arguments: " + problem +
        ". The following argument types are supported:\n    1. " + parameters_.help_name +
        parameters_.shown +
        "\n\nInvoked with arguments of types: " + (given_types_.empty() ? "none" : given_types_) +
        " (values are never shown: they may be keys)");
}

void bound_arguments::refuse_type(size_t i, const char* expected) const {
    refuse("argument " + quoted(parameters_.names[i]) + " must be " + expected + ", not " +
           type_name(values_[i]));
}

py::bytes bound_arguments::bytes(size_t i) const {
    if (!PyBytes_Check(values_[i].ptr())) refuse_type(i, "bytes");
    return borrow<py::bytes>(values_[i]);
}

py::dict bound_arguments::dict(size_t i) const {
    if (!PyDict_Check(values_[i].ptr())) refuse_type(i, "a dict");
    return borrow<py::dict>(values_[i]);
}

std::string bound_arguments::text(size_t i, const char* otherwise) const {
    if (!given(i)) return otherwise;
    if (!PyUnicode_Check(values_[i].ptr())) refuse_type(i, "str");
    return values_[i].cast<std::string>();
}

int64_t bound_arguments::integer(size_t i, int64_t otherwise) const {
    if (!given(i)) return otherwise;
    // Floats and texts are refused, as the binding layer refuses them for integer parameters.
    if (!PyIndex_Check(values_[i].ptr())) refuse_type(i, "an int");
    const py::object number = steal(PyNumber_Index(values_[i].ptr()));
    if (!number) throw py::error_already_set();
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (overflow) return overflow > 0 ? INT64_MAX : INT64_MIN;
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    return int64_t(value);
}

}  // namespace orlith
