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
    // Copied straight from the bytes objects: the record is the only copy we make, and it wipes
    // itself.
    if (PyBytes_GET_SIZE(key.ptr()) != 16 || PyBytes_GET_SIZE(iv.ptr()) != 16) {
        log_error("%s the dim of aes key or iv must 16\n", "vexa_py::Parse_aes_config");
        return -1;
    }
    std::memcpy(aes.key, PyBytes_AS_STRING(key.ptr()), 16);
    std::memcpy(aes.iv, PyBytes_AS_STRING(iv.ptr()), 16);
    aes.sealed = 0;
    if (section_has(section, "sealed")) aes.sealed = as_int32(section["sealed"]) != 0 ? 1 : 0;
    return 0;
}

}  // namespace orlith
