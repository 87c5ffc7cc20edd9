// TensorFlow 1.x graphs, saved models and checkpoints through the session API.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "backends/object_table.h"
#include "core/engine_base.h"
#include "model_io/model_bytes.h"

namespace orlith {

class C_tf_v1_resource : public C_engine_base {
public:
    using C_engine_base::C_engine_base;
    ~C_tf_v1_resource() override;

    bool OnLoad();
    int32_t OnCreate(int32_t model_type, int32_t is_reset_graph, pybind11::handle config_proto,
                     int32_t fastertransformer, int32_t saved_model, std::vector<std::string>& tags,
                     std::string& signature_key);

    bool legacy_tf = false;  // TensorFlow 1.x below 1.15: members are module attributes

protected:
    int32_t OnProcess(PyObject** result, int32_t stage, int32_t input_count,
                      PyObject* const* inputs) override;
    const char* process_name() const override { return "C_tf_v1_resource::OnProcess"; }

private:
    int32_t load_fastertransformer();
    // The result comes back through config, as the return value is the status.
    int32_t tk_ConfigProto_ex(pybind11::handle config_proto, pybind11::object& config);
    void tf_reset_graph();
    int32_t build_in_default_graph(int32_t model_type, const pybind11::object& config,
                                   int32_t saved_model, const std::vector<std::string>& tags,
                                   const std::string& signature_key);
    int32_t tf_Session(const pybind11::object& config);
    int32_t load_frozen_graph();
    int32_t load_graph_by_pb(model_bytes model);
    // export_dir and prefix: model_dir, or its decrypted copy in ram://.
    int32_t load_graph_by_saved_model_pb(const std::string& signature_key,
                                         const std::vector<std::string>& tags,
                                         const std::string& export_dir);
    int32_t tf_load_graph_by_ckpt(const std::string& prefix);
    int32_t tf_get_tensor_saved_model();
    int32_t tf_get_tensor();
    bool load_sub_func();

    pybind11::object member(const char* name) const;

    named_object_table table_;
    pybind11::object graph_;
    pybind11::object session_;
    pybind11::handle run_method_;  // the table's "run" entry
    std::vector<pybind11::object> fetch_tuples_;
    pybind11::object signature_;
    pybind11::object feeds_;
};

}  // namespace orlith
