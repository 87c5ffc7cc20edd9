// The plug-in libraries: one process-wide object per kind, loaded on first use and kept while the
// process runs (the object's destructor unloads it at exit), and the entry points resolved from it.
#pragma once

#include <cstdint>
#include <string>

#include "plugins/plugin_abi.h"

namespace orlith {

class C_dylink_module {
public:
    C_dylink_module() = default;
    virtual ~C_dylink_module();
    C_dylink_module(const C_dylink_module&) = delete;
    C_dylink_module& operator=(const C_dylink_module&) = delete;

    bool is_loaded() const { return loaded != 0; }

protected:
    // An entry point the library may lack; null then.
    void* optional_symbol(const char* name) const;

    // Opens path and resolves every name into resolved[] (all or nothing). On failure the
    // library is closed again and the object stays unloaded, so the next engine retries.
    bool open_library(const std::string& path, const char* const* names, void** resolved,
                      size_t count);

    uint8_t loaded = 0;
    void* library = nullptr;
};

class C_dylink_trt : public C_dylink_module {
public:
    // dir/zorrin_engine<major>.<minor>.so; true when loaded now or earlier (whatever the versions).
    bool load_module(const std::string& dir, int32_t major, int32_t minor);
    static C_dylink_trt& instance();
};

class C_dylink_ft : public C_dylink_module {
public:
    // dir/brannel.dll; true when loaded now or earlier.
    bool load_module(const std::string& dir);
    static C_dylink_ft& instance();
};

struct trt_entry_points {
    plugin_abi::cc_sdk_trt_new_fn cc_sdk_trt_new = nullptr;
    plugin_abi::cc_sdk_trt_delete_fn cc_sdk_trt_delete = nullptr;
    plugin_abi::cc_sdk_trt_process_fn cc_sdk_trt_process = nullptr;
    plugin_abi::cc_sdk_trt_element_type_fn cc_sdk_trt_element_type = nullptr;  // optional
};

struct ft_entry_points {
    plugin_abi::ft_new_fn ft_new = nullptr;
    plugin_abi::ft_destroy_fn ft_destroy = nullptr;
    plugin_abi::ft_process_fn ft_process = nullptr;
    plugin_abi::ft_process_label_fn ft_process_label = nullptr;
    plugin_abi::ft_new_stream_fn ft_new_stream = nullptr;  // optional
};

// Overwritten by each successful load of the kind; never cleared.
trt_entry_points& trt_slots();
ft_entry_points& ft_slots();

}  // namespace orlith
