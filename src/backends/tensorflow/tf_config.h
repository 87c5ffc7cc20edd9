// The "tf" section: TensorFlow major version, session options, model form and saved-model options.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace orlith {

// Outputs keep their presets where the section says nothing. config_proto holds a reference of its
// own: a section that is no plain dict may hand out a new object on every item access, which
// nothing else would keep alive until the engine reads it. 0 accepted, -1 refused (logged).
int32_t Parse_tf_config(const pybind11::dict& config, int32_t& engine_major, int32_t& is_reset_graph,
                        pybind11::object& config_proto, int32_t& model_type,
                        int32_t& fastertransformer, int32_t& saved_model,
                        std::string& signature_key, std::vector<std::string>& tags);

}  // namespace orlith
