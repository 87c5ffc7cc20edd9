// Engine 3: fastText, through the vexa plug-in.
#include "core/backend_table.h"
#include "plugins/fasttext/ft_config.h"
#include "plugins/fasttext/ft_resource.h"

namespace orlith {

namespace {

std::unique_ptr<C_engine_base> create_fasttext_engine(engine_settings& settings,
                                                      const pybind11::dict& config) {
    int32_t k = 1, predict_label = 0, dump_label = 1;
    float threshold = 0.0f;
    if (Parse_fasttext_config(config, settings.engine_major, k, threshold, predict_label,
                              dump_label) != 0) {
        return nullptr;
    }
    log_engine_settings(settings);
    auto engine = construct_engine<C_ft_resource>(settings, 3);
    if (engine->OnCreate(k, threshold, predict_label, dump_label) != 0) return nullptr;
    return engine;
}

}  // namespace

// Texts reach no raw buffer of the C and Java calls: the Python module alone serves it.
extern const backend_record fasttext_backend = {
    3, "fastText", "orlith_fasttext", "fasttext", python_host, true, create_fasttext_engine,
};

}  // namespace orlith
