#include "plugins/fasttext/ft_config.h"

#include "common/log.h"
#include "config/py_access.h"

namespace orlith {

int32_t Parse_fasttext_config(const py::dict& config, int32_t& engine_major, int32_t& k,
                              float& threshold, int32_t& predict_label, int32_t& dump_label) {
    log_debug("%s...\n", "vexa_py::Parse_fasttext_config");
    engine_major = 8;
    if (dict_has(config, "fasttext")) {
        py::object section = config["fasttext"];
        read_int32(section, "engine_major", engine_major);
        read_int32(section, "engine_version", engine_major);
        if (section_has(section, "threshold")) threshold = section["threshold"].cast<float>();
        read_int32(section, "k", k);
        read_int32(section, "predict_label", predict_label);
        read_int32(section, "dump_label", dump_label);
    }
    return 0;
}

}  // namespace orlith
