// TensorFlow 1.x graphs, saved models and checkpoints through the session API.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "core/engine_base.h"

namespace orlith {

class C_tf_v1_resource : public C_engine_base {
public:
    using C_engine_base::C_engine_base;
    ~C_tf_v1_resource() override;

    bool OnLoad();
    int32_t OnCreate(int32_t model_type, int32_t is_reset_graph, pybind11::handle config_proto,
                     int32_t fastertransformer, int32_t saved_model, std::vector<std::string>& tags,
                     std::string& signature_key);
    int32_t OnProcess(PyObject** result, int32_t stage, int32_t input_count, PyObject** inputs) override;
    virtual PyObject* find_object(const char* name);
};

}  // namespace orlith
