// onnxruntime.SessionOptions made from a configuration's "session_options" mapping.
#pragma once

#include <pybind11/pybind11.h>

#include "config/session_options.h"

namespace orlith {

// A new onnxruntime.SessionOptions of the imported package `onnxruntime` with every configured
// option set, in the configured order. Each name must be a settable attribute of SessionOptions;
// an enumeration attribute (execution_mode, graph_optimization_level, ...) takes its member's
// name as text or the member itself. The key "config_entries" (no attribute of SessionOptions)
// holds a mapping of texts to texts, each given to add_session_config_entry. A null object after an Error line, with `who` in front,
// that names the refused option.
pybind11::object make_session_options(pybind11::handle onnxruntime, const session_option_list& options,
                                      const char* who);

}  // namespace orlith
