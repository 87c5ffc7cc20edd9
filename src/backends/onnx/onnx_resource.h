// ONNX models through ONNX Runtime sessions in the hosting interpreter.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "backends/object_table.h"
#include "config/session_options.h"
#include "core/engine_base.h"
#include "model_io/file_reader.h"

namespace orlith {

class model_pipe;

class C_onnx_resource : public C_engine_base {
public:
    using C_engine_base::C_engine_base;
    ~C_onnx_resource() override;

    bool OnLoad();
    // session_options: the "onnx" section's mapping; none leaves every option at onnxruntime's
    // default, as the session is made without a SessionOptions then.
    int32_t OnCreate(int32_t tensorrt, const session_option_list& session_options = {});

protected:
    int32_t OnProcess(PyObject** result, int32_t stage, int32_t input_count,
                      PyObject* const* inputs) override;
    const char* process_name() const override { return "C_onnx_resource::OnProcess"; }
    // The session's own run is C++; only the public run is Python code, and it gets its caller.
    bool finds_own_python_caller() const override { return true; }

private:
    int32_t onnx_Session(const pybind11::object& model_bytes);
    // model: the model's file name or its bytes.
    int32_t onnx_Session_ex(const pybind11::object& model, int32_t tensorrt);
    // 0, -1 for a failed session builder, below -1 when the model could not be read.
    int32_t session_from_file(model_file file, int32_t tensorrt);
    void read_model_again_on_recreation();
    int32_t construct_session(const char* builder, const pybind11::dict& keywords);
    void log_session_nodes();
    void onnx_make_feeds_fetch();
    bool load_sub_func();
    void find_session_run();
    bool session_run_is_current();
    bool public_run_falls_back();
    void check_node_names();

    named_object_table table_;
    // While a session is built from a file name of ours: the name, shown as model_dir in the
    // framework's messages, and the pipe the model comes through, if any.
    std::string source_name_;
    model_pipe* source_pipe_ = nullptr;
    pybind11::object session_;
    pybind11::object session_options_;  // for the builders' sess_options; null when none configured
    pybind11::handle run_method_;       // the table's "run" entry
    // The session's own run behind the public one, for calls on arrays alone; null when the
    // installed release has none that we may use.
    pybind11::object session_run_;
    // The inner session that session_run_ belongs to: ONNX Runtime replaces it when the providers
    // change (set_providers, its own fallback), and the run of a replaced one must not be used.
    pybind11::handle session_inner_;  // its identity only, never dereferenced
    // Default run options handed to session_run_. Given None, the session's run tries to convert
    // None through pybind11's cross-module conduit first, which raises and discards an
    // AttributeError on every call: about 1.3 us of a tiny model's 6.
    pybind11::object run_options_;
    std::vector<pybind11::object> fetch_lists_;
    // One feeds dictionary per stage, keyed by the stage's input names once and for all; between
    // calls every value is None, so no caller input is held and a call allocates nothing here.
    std::vector<pybind11::object> feeds_;
    // What a process call of each stage needs, side by side in one place; all held elsewhere.
    struct stage_call {
        pybind11::handle feeds;               // feeds_[stage]
        pybind11::handle fetch;               // fetch_lists_[stage]
        std::vector<pybind11::handle> names;  // the stage's input name objects (its slots)
    };
    std::vector<stage_call> calls_;
};

}  // namespace orlith
