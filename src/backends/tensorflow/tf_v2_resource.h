// TensorFlow 2.x saved models through their serving signatures.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "backends/object_table.h"
#include "core/engine_base.h"

namespace orlith {

class C_tf_v2_resource : public C_engine_base {
public:
    using C_engine_base::C_engine_base;
    ~C_tf_v2_resource() override;

    bool OnLoad(pybind11::handle config_proto);
    int32_t OnCreate(std::vector<std::string>& tags, std::string& signature_key);

protected:
    int32_t OnProcess(PyObject** result, int32_t stage, int32_t input_count,
                      PyObject* const* inputs) override;
    const char* process_name() const override { return "C_tf_v2_resource::OnProcess"; }
    bool check_input_count(const C_sub_graph& graph, int32_t input_count) const override;

private:
    void apply_runtime_options(pybind11::handle config_proto);
    void check_node_names();
    int32_t load_graph_by_saved_model_pb_v2(const std::string& signature_key,
                                            const std::vector<std::string>& tags);
    bool load_sub_func();
    pybind11::handle cached_lookup(const std::string& name);

    // What a process call needs of one stage, resolved once: the keyword names of its inputs, the
    // data type object of each input (borrowed from the table, null for none), and the keys of its
    // outputs in the serving function's result.
    struct stage_calls {
        std::vector<pybind11::object> input_keys;
        std::vector<pybind11::handle> input_dtypes;
        std::vector<pybind11::object> output_keys;
    };

    pybind11::object call_keywords_;
    pybind11::object empty_args_;
    named_object_table table_;
    pybind11::object serving_function_;
    std::vector<stage_calls> stage_calls_;
    pybind11::object value_keyword_;         // ("value",)
    pybind11::object value_dtype_keywords_;  // ("value", "dtype")
};

}  // namespace orlith
