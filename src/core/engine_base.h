// The abstract engine: what every backend keeps from the configuration, the per-call input list,
// and the virtual interface the bindings run inference through.
#pragma once

#include <Python.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "config/records.h"

namespace orlith {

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

    // Runs one stage. On 0, result holds a new reference (one item per output of the stage);
    // on any other status result is left unset and the engine stays usable.
    virtual int32_t OnProcess(PyObject** result, int32_t stage, int32_t input_count,
                              PyObject** inputs) = 0;

    virtual std::vector<std::string> get_labels() { return {}; }

    int32_t engine_major;
    std::vector<C_sub_graph> sub_graphs;
    int32_t framework_kind;
    std::string model_dir;
    std::string framework_version;
    int32_t device_id;
    C_aes_info ase;
    std::vector<PyObject*> input_objects;  // per-call scratch; entries are never released here
    int32_t version_major;
    int32_t version_minor;

    // One process call at a time per engine, in every binding: input_objects and the backends'
    // feeds and staging buffers are per-engine scratch.
    std::mutex call_mutex;
};

}  // namespace orlith
