#include "config/session_options.h"

#include "common/log.h"
#include "config/py_access.h"

namespace orlith {

int32_t read_session_options(py::handle section, const char* who, session_option_list* out) {
    if (!out || !section_has(section, "session_options")) return 0;
    py::object options = section["session_options"];
    if (options.is_none()) return 0;  // written out as "no options"
    if (!PyMapping_Check(options.ptr()) || !py::hasattr(options, "items")) {
        log_error("%s session_options must be a mapping of option names to values, not %s\n", who,
                  as_text(py::repr(options)).c_str());
        return -1;
    }
    for (py::handle item : options.attr("items")()) {
        py::tuple pair(borrow(item));
        if (!PyUnicode_Check(pair[0].ptr())) {
            log_error("%s session_options: the option name %s is not a text\n", who,
                      as_text(py::repr(pair[0])).c_str());
            return -1;
        }
        out->emplace_back(pair[0].cast<std::string>(), borrow(pair[1]));
    }
    return 0;
}

}  // namespace orlith
