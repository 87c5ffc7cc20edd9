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

    // The entry points a library must have in one interface version.
    struct entry_names {
        const char* const* names;
        size_t count;
    };

    // Opens path, reads its interface version from version_entry (a library without it speaks
    // version 1) and resolves the names of that version into resolved[] (all or nothing), with
    // the version in major. On failure (after the Error line) the library is closed again and
    // the object stays unloaded, so the next engine retries.
    bool open_library(const std::string& path, const char* version_entry,
                      const entry_names& version1, const entry_names& version2, void** resolved,
                      int32_t& major);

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

// The entry points of the loaded library: those of its interface version are set, the other
// version's forms are null.
struct trt_entry_points {
    int32_t interface_major = plugin_abi::kUnversionedMajor;
    plugin_abi::cc_sdk_trt_new_fn cc_sdk_trt_new = nullptr;        // version 1
    plugin_abi::cc_sdk_trt_new_v2_fn cc_sdk_trt_new_v2 = nullptr;  // version 2
    plugin_abi::cc_sdk_trt_delete_fn cc_sdk_trt_delete = nullptr;
    plugin_abi::cc_sdk_trt_process_fn cc_sdk_trt_process = nullptr;
    plugin_abi::cc_sdk_trt_element_type_fn cc_sdk_trt_element_type = nullptr;  // optional in 1
};

struct ft_entry_points {
    int32_t interface_major = plugin_abi::kUnversionedMajor;
    plugin_abi::ft_new_fn ft_new = nullptr;                            // version 1
    plugin_abi::ft_new_stream_fn ft_new_stream = nullptr;              // version 1, optional
    plugin_abi::ft_process_label_fn ft_process_label = nullptr;        // version 1
    plugin_abi::ft_new_v2_fn ft_new_v2 = nullptr;                      // version 2
    plugin_abi::ft_process_label_v2_fn ft_process_label_v2 = nullptr;  // version 2
    plugin_abi::ft_destroy_fn ft_destroy = nullptr;
    plugin_abi::ft_process_fn ft_process = nullptr;
    plugin_abi::ft_release_workspace_fn ft_release_workspace = nullptr;  // optional
};

// Overwritten by each successful load of the kind; never cleared.
trt_entry_points& trt_slots();
ft_entry_points& ft_slots();

}  // namespace orlith
