// Arguments of the module functions that take keys, IVs or model bytes, bound by the module
// itself. The binding layer refuses a call it cannot match by quoting every argument's value
// ("Invoked with: b'...'"), which would carry a key into tracebacks and logs; these refusals name
// the parameters and the types given, never a value.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace orlith {

// What a function takes, as its help shows it and its refusals name it.
struct parameter_list {
    const char* function;            // in messages: "sealed_encode", "SealedDecoder.update"
    const char* help_name;           // in help: "sealed_encode", "update", "__init__"
    const char* shown;               // "(data: bytes, key: bytes, /, name: str = 'data') -> bytes"
    std::vector<const char*> names;  // in order, self left out
    size_t positional_only;          // the first this many cannot be given by name
    size_t required;                 // the first this many must be given
};

// The help text of a function: its parameters as the binding layer would show them, then text.
std::string documented(const parameter_list& parameters, const char* text);

// Defines a function, method or constructor that binds its own arguments (scope.def with the
// rest and the help text), its help showing them as documented() does.
template <class Scope, class... Definition>
void def_checked(Scope& scope, const parameter_list& parameters, const char* text,
                 Definition&&... definition) {
    pybind11::options own_signatures;
    own_signatures.disable_function_signatures();
    scope.def(std::forward<Definition>(definition)..., documented(parameters, text).c_str());
}

// One call's arguments, bound to the parameters the way Python binds a function's. Every
// refusal is a TypeError.
class bound_arguments {
public:
    bound_arguments(const parameter_list& parameters, const pybind11::args& args,
                    const pybind11::kwargs& kwargs);

    bool given(size_t i) const { return bool(values_[i]); }
    pybind11::bytes bytes(size_t i) const;
    pybind11::dict dict(size_t i) const;
    std::string text(size_t i, const char* otherwise) const;
    // Ints and objects with __index__; values beyond 64 bits come out as the nearest bound,
    // for the caller's range check to refuse.
    int64_t integer(size_t i, int64_t otherwise) const;

private:
    [[noreturn]] void refuse(const std::string& problem) const;
    [[noreturn]] void refuse_type(size_t i, const char* expected) const;

    const parameter_list& parameters_;
    std::vector<pybind11::handle> values_;
    std::string given_types_;
};

}  // namespace orlith
