// ONNX models through ONNX Runtime sessions in the hosting interpreter.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "backends/object_table.h"
#include "core/engine_base.h"

namespace orlith {

class C_onnx_resource : public C_engine_base {
public:
    using C_engine_base::C_engine_base;
    ~C_onnx_resource() override;

    bool OnLoad();
    int32_t OnCreate(int32_t tensorrt);
    int32_t OnProcess(PyObject** result, int32_t stage, int32_t input_count, PyObject** inputs) override;
    virtual PyObject* find_object(const char* name);

private:
    int32_t onnx_Session(const pybind11::object& model_bytes);
    int32_t onnx_Session_ex(const pybind11::object& model_bytes, int32_t tensorrt);
    int32_t construct_session(const char* builder, const pybind11::dict& keywords);
    void log_session_nodes();
    void onnx_make_feeds_fetch();
    bool load_sub_func();
    void check_node_names();

    named_object_table table_;
    pybind11::object session_;
    PyObject* run_method_ = nullptr;  // owned by the table's "run" entry
    std::vector<pybind11::object> fetch_lists_;
    // One feeds dictionary per stage, keyed by the stage's input names once and for all; between
    // calls every value is None, so no caller input is held and a call allocates nothing here.
    std::vector<pybind11::object> feeds_;
    // What a process call of each stage needs, side by side in one place.
    struct stage_call {
        PyObject* feeds;             // feeds_[stage]
        PyObject* fetch;             // fetch_lists_[stage]
        PyObject* const* names;      // the stage's input name objects
        size_t input_count;
    };
    std::vector<stage_call> calls_;
};

// The onnxruntime package objects are process-wide: imported by the first ONNX Runtime engine and
// kept for the process. An interpreter that is finalised takes them with it, so they are forgotten
// then (the objects themselves died with the interpreter).
void forget_process_wide_onnxruntime();

}  // namespace orlith
