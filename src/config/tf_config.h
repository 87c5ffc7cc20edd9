// The "tf" section: TensorFlow major version, session options, model form and saved-model options.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace orlith {

// Outputs keep their presets where the section says nothing; config_proto is borrowed from the
// configuration (valid for the whole engine creation). 0 accepted, -1 refused (logged).
int32_t Parse_tf_config(const pybind11::dict& config, int32_t& engine_major, int32_t& is_reset_graph,
                        pybind11::handle& config_proto, int32_t& model_type,
                        int32_t& fastertransformer, int32_t& saved_model,
                        std::string& signature_key, std::vector<std::string>& tags);

}  // namespace orlith
