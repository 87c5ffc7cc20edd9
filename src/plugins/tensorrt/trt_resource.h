// TensorRT models through the zorrin plug-in library.
#pragma once

#include <pybind11/pybind11.h>

#include <pybind11/numpy.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/engine_base.h"

namespace orlith {

class C_trt_resource : public C_engine_base {
public:
    using C_engine_base::C_engine_base;
    ~C_trt_resource() override;

    int32_t OnCreate(int32_t enable_graph);

protected:
    int32_t OnProcess(PyObject** result, int32_t stage, int32_t input_count,
                      PyObject* const* inputs) override;
    const char* process_name() const override { return "C_trt_resource::OnProcess"; }
    bool check_input_count(const C_sub_graph& graph, int32_t input_count) const override;

private:
    // Refuses (-1, after an Error line) a configured element type the model does not have, where
    // the plug-in tells the model's types.
    int32_t check_element_types();

    // Checks input i against its descriptor and sets input_pointers_[i], staging it when the
    // plug-in could not read it as it is. 0, or -1 after the Error line.
    int32_t bind_input(size_t i, const C_node_info& descriptor, pybind11::handle input,
                       int32_t& batch);

    // NumPy element type of a descriptor, made once per type code.
    const pybind11::dtype& element_type(const C_node_info& descriptor);

    void* plugin_handle_ = nullptr;
    std::vector<void*> input_pointers_;
    std::vector<std::vector<uint8_t>> staging_buffers_;
    std::vector<void*> output_pointers_;
    std::vector<int32_t> output_sizes_;
    std::vector<int64_t> output_shape_;
    int32_t minor_version_ = 0;  // the plug-in file name's minor number
    std::vector<pybind11::object> held_arrays_;  // the inputs as arrays, alive over the call
    pybind11::object copyto_;                    // numpy.copyto, fetched on first staging
    std::map<std::string, pybind11::dtype> element_types_;
};

}  // namespace orlith
