#include "config/aes_config.h"

#include <cstring>

#include "common/log.h"
#include "config/py_access.h"

namespace orlith {

int32_t Parse_aes_config(const py::dict& config, C_aes_info& aes) {
    log_debug("%s...\n", "vexa_py::Parse_aes_config");
    aes.use = 0;
    if (!dict_has(config, "aes")) return 0;
    py::object section = config["aes"];
    if (section_has(section, "use")) aes.use = as_int32(section["use"]) != 0 ? 1 : 0;
    if (section_has(section, "enable")) aes.use = as_int32(section["enable"]) != 0 ? 1 : 0;
    if (!aes.use) return 0;
    // Only bytes objects carry a key: a text or bytearray raises the binding layer's type error.
    py::bytes key{py::object(section["key"])};
    py::bytes iv{py::object(section["iv"])};
    const std::string key_bytes = key;
    const std::string iv_bytes = iv;
    if (key_bytes.size() != 16 || iv_bytes.size() != 16) {
        log_error("%s the dim of aes key or iv must 16\n", "vexa_py::Parse_aes_config");
        return -1;
    }
    std::memcpy(aes.key, key_bytes.data(), 16);
    std::memcpy(aes.iv, iv_bytes.data(), 16);
    return 0;
}

}  // namespace orlith
