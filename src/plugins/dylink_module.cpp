#include "plugins/dylink_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <vector>

#include "common/log.h"

namespace orlith {

C_dylink_module::~C_dylink_module() {
    if (library) {
        dlclose(library);
        library = nullptr;
    }
}

namespace {

// The library's interface version: its version entry's, or version 1 without one. False, after
// the Error line, for a version this loader does not speak.
bool interface_version(void* opened, const std::string& path, const char* version_entry,
                       int32_t& major) {
    using namespace plugin_abi;
    dlerror();
    const auto entry = reinterpret_cast<interface_version_fn>(dlsym(opened, version_entry));
    if (!entry) {
        major = kUnversionedMajor;
        return true;
    }
    int32_t minor = -1;
    major = -1;
    entry(&major, &minor);
    if (major == kInterfaceMajor && minor >= kInterfaceMinor) return true;
    log_error("%s speaks plug-in interface %d.%d, orlith takes %d.%d or a later %d.x\n",
              path.c_str(), int(major), int(minor), int(kInterfaceMajor), int(kInterfaceMinor),
              int(kInterfaceMajor));
    return false;
}

}  // namespace

bool C_dylink_module::open_library(const std::string& path, const char* version_entry,
                                   const entry_names& version1, const entry_names& version2,
                                   void** resolved, int32_t& major) {
    dlerror();  // a stale text must not be reported for this load
    void* opened = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!opened) {
        const char* why = dlerror();
        if (why && *why) {
            log_error("open %s failed,err=%s\n", path.c_str(), why);
        } else {
            log_error("open %s failed\n", path.c_str());
        }
        return false;
    }
    if (!interface_version(opened, path, version_entry, major)) {
        dlclose(opened);
        return false;
    }
    const entry_names& wanted = major == plugin_abi::kUnversionedMajor ? version1 : version2;
    std::vector<void*> found(wanted.count, nullptr);
    for (size_t i = 0; i < wanted.count; ++i) {
        dlerror();
        found[i] = dlsym(opened, wanted.names[i]);
        if (!found[i]) {
            // A call through a missing entry point would jump to address 0: refuse the library.
            log_error("%s has no entry point %s\n", path.c_str(), wanted.names[i]);
            dlclose(opened);
            return false;
        }
    }
    for (size_t i = 0; i < wanted.count; ++i) resolved[i] = found[i];
    library = opened;
    loaded = 1;
    return true;
}

void* C_dylink_module::optional_symbol(const char* name) const {
    // Null before a successful load as well, so a caller cannot tell that from a symbol the
    // library lacks.
    if (!library) return nullptr;
    dlerror();
    return dlsym(library, name);
}

trt_entry_points& trt_slots() {
    static trt_entry_points slots;
    return slots;
}

ft_entry_points& ft_slots() {
    static ft_entry_points slots;
    return slots;
}

C_dylink_trt& C_dylink_trt::instance() {
    static C_dylink_trt library_object;
    return library_object;
}

C_dylink_ft& C_dylink_ft::instance() {
    static C_dylink_ft library_object;
    return library_object;
}

bool C_dylink_trt::load_module(const std::string& dir, int32_t major, int32_t minor) {
    if (loaded) return true;
    const std::string path =
        dir + "/zorrin_engine" + std::to_string(major) + "." + std::to_string(minor) + ".so";
    if (access(path.c_str(), F_OK) != 0) {
        log_error("trt module file %s\n", path.c_str());
        return false;
    }
    log_debug("dir %s ,so file %s\n", dir.c_str(), path.c_str());
    static const char* const kVersion1[] = {"cc_sdk_trt_new", "cc_sdk_trt_delete",
                                            "cc_sdk_trt_process"};
    static const char* const kVersion2[] = {"cc_sdk_trt_new_v2", "cc_sdk_trt_delete",
                                            "cc_sdk_trt_process", "cc_sdk_trt_element_type"};
    void* resolved[4] = {};
    int32_t interface_major = 0;
    if (!open_library(path, plugin_abi::kTrtVersionEntry, {kVersion1, 3}, {kVersion2, 4}, resolved,
                      interface_major)) {
        return false;
    }
    trt_entry_points slots;
    slots.interface_major = interface_major;
    if (interface_major == plugin_abi::kUnversionedMajor) {
        slots.cc_sdk_trt_new = reinterpret_cast<plugin_abi::cc_sdk_trt_new_fn>(resolved[0]);
        resolved[3] = optional_symbol("cc_sdk_trt_element_type");
    } else {
        slots.cc_sdk_trt_new_v2 = reinterpret_cast<plugin_abi::cc_sdk_trt_new_v2_fn>(resolved[0]);
    }
    slots.cc_sdk_trt_delete = reinterpret_cast<plugin_abi::cc_sdk_trt_delete_fn>(resolved[1]);
    slots.cc_sdk_trt_process = reinterpret_cast<plugin_abi::cc_sdk_trt_process_fn>(resolved[2]);
    slots.cc_sdk_trt_element_type =
        reinterpret_cast<plugin_abi::cc_sdk_trt_element_type_fn>(resolved[3]);
    trt_slots() = slots;
    return true;
}

bool C_dylink_ft::load_module(const std::string& dir) {
    if (loaded) return true;
    const std::string path = dir + "/brannel.dll";
    log_debug("%s\n", path.c_str());
    static const char* const kVersion1[] = {"ft_new", "ft_destroy", "ft_process",
                                            "ft_process_label"};
    static const char* const kVersion2[] = {"ft_new_v2", "ft_destroy", "ft_process",
                                            "ft_process_label_v2"};
    void* resolved[4] = {};
    int32_t interface_major = 0;
    if (!open_library(path, plugin_abi::kFtVersionEntry, {kVersion1, 4}, {kVersion2, 4}, resolved,
                      interface_major)) {
        return false;
    }
    ft_entry_points slots;
    slots.interface_major = interface_major;
    if (interface_major == plugin_abi::kUnversionedMajor) {
        slots.ft_new = reinterpret_cast<plugin_abi::ft_new_fn>(resolved[0]);
        slots.ft_process_label = reinterpret_cast<plugin_abi::ft_process_label_fn>(resolved[3]);
        slots.ft_new_stream =
            reinterpret_cast<plugin_abi::ft_new_stream_fn>(optional_symbol("ft_new_stream"));
    } else {
        slots.ft_new_v2 = reinterpret_cast<plugin_abi::ft_new_v2_fn>(resolved[0]);
        slots.ft_process_label_v2 =
            reinterpret_cast<plugin_abi::ft_process_label_v2_fn>(resolved[3]);
    }
    slots.ft_destroy = reinterpret_cast<plugin_abi::ft_destroy_fn>(resolved[1]);
    slots.ft_process = reinterpret_cast<plugin_abi::ft_process_fn>(resolved[2]);
    slots.ft_release_workspace = reinterpret_cast<plugin_abi::ft_release_workspace_fn>(
        optional_symbol(plugin_abi::kFtReleaseEntry));
    ft_slots() = slots;
    return true;
}

}  // namespace orlith
