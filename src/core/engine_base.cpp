/*
 * Builds and tears down the state that every backend shares, and supplies the default input count
 * check. Construction copies the stage descriptors twice, once for the backend to work on and once
 * as a fixed record for hosts, then derives the version pair from the framework kind. Destruction
 * depends on whether the interpreter still runs, because the kept input arrays are Python
 * references.
 */
#include "core/engine_base.h"

#include "common/log.h"

namespace orlith {

namespace {

struct version_preset {
    int32_t major;
    int32_t minor;
};

// Kinds other than 1 and 2, zero and negatives included, get 8.0 rather than an error.
version_preset preset_for(int32_t framework_kind) {
    switch (framework_kind) {
        case 1:
            return {2, 5};  // TensorFlow
        case 2:
            return {1, 8};  // ONNX Runtime
        default:
            return {8, 0};  // native plug-ins
    }
}

// Keeps the order, so entry i describes stage i of the engine.
std::vector<configured_stage> configured_of(const std::vector<C_sub_graph>& sub_graphs) {
    std::vector<configured_stage> stages;
    stages.reserve(sub_graphs.size());
    for (const C_sub_graph& graph : sub_graphs) stages.push_back({graph.input, graph.output});
    return stages;
}

}  // namespace

C_engine_base::C_engine_base(const std::string& model_dir_, int32_t device_id_,
                             const std::vector<C_sub_graph>& sub_graphs_, int32_t engine_major_,
                             int32_t framework_kind_, const C_aes_info* ase_)
    : engine_major(engine_major_),
      sub_graphs(sub_graphs_),
      framework_kind(framework_kind_),
      model_dir(model_dir_),
      device_id(device_id_),
      ase(ase_ ? *ase_ : C_aes_info{}),
      configured_(configured_of(sub_graphs_)) {
    const version_preset preset = preset_for(framework_kind);
    version_major = preset.major;
    version_minor = preset.minor;
}

C_engine_base::~C_engine_base() {
    // Engines are destroyed with the interpreter lock held, and before finalisation; one that
    // outlives the interpreter has nothing left to give back.
    if (Py_IsInitialized()) return;
    // Dropping the handles without a decref leaks the arrays on purpose: the member destructors
    // that follow would otherwise call into a finalised interpreter.
    for (auto& stage : kept_inputs_) {
        for (pybind11::object& input : stage) input.release();
    }
}

bool C_engine_base::check_input_count(const C_sub_graph& graph, int32_t input_count) const {
    // The sign test comes before the cast, which would turn -1 into a huge size_t.
    if (input_count >= 0 && size_t(input_count) == graph.input.size()) return true;
    log_error("%s bad input data num\n", process_name());
    return false;
}

// Only logs; the caller still has to refuse the call.
void C_engine_base::log_bad_input_num(const C_sub_graph& graph, long long printed_count) const {
    log_error("%s bad input num, graph num: %lld , input_num: %lld\n", process_name(),
              static_cast<long long>(graph.input.size()), printed_count);
}

}  // namespace orlith
