// Engine 0: TensorFlow, the 1.x engine or the 2.x engine by the section's major version.
#include <string>
#include <vector>

#include "backends/tensorflow/tf_config.h"
#include "backends/tensorflow/tf_v1_resource.h"
#include "backends/tensorflow/tf_v2_resource.h"
#include "core/backend_table.h"

namespace orlith {

namespace {

std::unique_ptr<C_engine_base> create_tensorflow_engine(engine_settings& settings,
                                                        const pybind11::dict& config) {
    // Presets for what the section leaves out: the graph reset is on, FasterTransformer and the
    // saved-model form are off. Parsing reads model_type without a presence check, so its 0 is
    // just an initial value.
    int32_t is_reset_graph = 1, model_type = 0, fastertransformer = 0, saved_model = 0;
    pybind11::object config_proto;
    std::string signature_key = "serving_default";
    std::vector<std::string> tags;
    // settings.engine_major goes in by reference: its value on entry is the preset, and the parsed
    // one picks the branch below.
    if (Parse_tf_config(config, settings.engine_major, is_reset_graph, config_proto, model_type,
                        fastertransformer, saved_model, signature_key, tags) != 0) {
        return nullptr;
    }
    log_engine_settings(settings);
    // Parsing has refused anything but 1 and 2, so what passes this branch is 2.
    if (settings.engine_major == 1) {
        auto engine = construct_engine<C_tf_v1_resource>(settings, 1);
        // OnLoad comes first because OnCreate looks up TensorFlow's members in the table it fills.
        if (!engine->OnLoad()) return nullptr;
        if (engine->OnCreate(model_type, is_reset_graph, config_proto, fastertransformer,
                             saved_model, tags, signature_key) != 0) {
            return nullptr;
        }
        return engine;
    }
    auto engine = construct_engine<C_tf_v2_resource>(settings, 1);
    if (!engine->OnLoad(config_proto)) return nullptr;
    // The 2.x engine runs saved models only, whatever the section's model form says.
    if (engine->OnCreate(tags, signature_key) != 0) return nullptr;
    return engine;
}

}  // namespace

// On its own a const at namespace scope has internal linkage; extern lets other source files link
// to this record.
extern const backend_record tensorflow_backend = {
    0, "TensorFlow", "orlith_tensorflow", "tf",
    all_hosts, false, create_tensorflow_engine,
};

}  // namespace orlith
