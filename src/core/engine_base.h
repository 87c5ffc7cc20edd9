// The abstract engine: what every backend keeps from the configuration and the virtual interface
// the bindings run inference through. Bindings reach OnProcess only through engine_call
// (core/engine_call.h), which holds the call lock and makes the checks every backend shares.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/records.h"

namespace orlith {

class engine_call;

// A stage's tensors as the configuration names them, for hosts that ask an engine what it takes
// and gives: a backend may rewrite the names in its own sub_graphs for its framework.
struct configured_stage {
    std::vector<C_node_info> input;
    std::vector<C_node_info> output;
};

class C_engine_base {
public:
    C_engine_base(const std::string& model_dir, int32_t device_id,
                  const std::vector<C_sub_graph>& sub_graphs, int32_t engine_major,
                  int32_t framework_kind, const C_aes_info* ase);
    virtual ~C_engine_base();

    C_engine_base(const C_engine_base&) = delete;
    C_engine_base& operator=(const C_engine_base&) = delete;

    int32_t get_framework_kind() const { return framework_kind; }
    int32_t get_engine_major() const { return engine_major; }
    int32_t get_version_major() const { return version_major; }
    int32_t get_version_minor() const { return version_minor; }
    const std::string& get_framework_version() const { return framework_version; }
    const std::vector<C_sub_graph>& get_sub_graphs() const { return sub_graphs; }

    // The stage's description, or null for a stage outside the engine's stages.
    const C_sub_graph* find_stage(int32_t stage) const {
        return stage >= 0 && size_t(stage) < sub_graphs.size() ? &sub_graphs[size_t(stage)]
                                                               : nullptr;
    }

    const std::vector<configured_stage>& get_configured_stages() const { return configured_; }

    virtual std::vector<std::string> get_labels() { return {}; }

protected:
    // Runs one stage whose number and input count engine_call has checked. On 0, result holds a
    // new reference (one item per output of the stage); on any other status result is left
    // unset and the engine stays usable.
    virtual int32_t OnProcess(PyObject** result, int32_t stage, int32_t input_count,
                              PyObject* const* inputs) = 0;

    // True for a backend whose OnProcess runs no Python code itself, as in a call that goes
    // straight to a framework's C++ binding, and puts whatever Python code it does run beneath a
    // Python caller of its own (core/python_caller.h): engine_call then calls it without the
    // library's Python frame, which a C or Java host's call would otherwise pay for every time.
    virtual bool finds_own_python_caller() const { return false; }

    // The step name the engine's process messages carry, "C_onnx_resource::OnProcess" and so on.
    virtual const char* process_name() const = 0;

    // Whether a call may hand input_count inputs to the stage; false after the backend's own
    // Error line. By default exactly one input per input descriptor.
    virtual bool check_input_count(const C_sub_graph& graph, int32_t input_count) const;

    // "%s bad input num, graph num: %lld , input_num: %lld\n", the count text of the backends
    // that print both numbers.
    void log_bad_input_num(const C_sub_graph& graph, long long printed_count) const;

    int32_t engine_major;
    std::vector<C_sub_graph> sub_graphs;
    int32_t framework_kind;
    std::string model_dir;
    std::string framework_version;
    int32_t device_id;
    C_aes_info ase;
    int32_t version_major;
    int32_t version_minor;

private:
    friend class engine_call;

    // Fixed at construction: hosts read it on any thread, without the call lock.
    const std::vector<configured_stage> configured_;

    // One process call at a time per engine, in every binding: the backends' feeds and staging
    // buffers are per-engine scratch. call_owner_ names the thread inside, so that a call made
    // from inside a call on the same thread is refused rather than waiting for itself.
    std::mutex call_mutex_;
    std::atomic<std::thread::id> call_owner_{};

    // The C path's input arrays of the last call, by stage and input: the next call fills them
    // again instead of making new ones, unless someone else still holds one. Used under the
    // call lock.
    std::vector<std::vector<pybind11::object>> kept_inputs_;
};

}  // namespace orlith
