#include "core/backend_table.h"

#include <algorithm>
#include <vector>

namespace orlith {

// Written by the build: the records of the backend folders, null-terminated.
extern const backend_record* const kRegisteredBackendRecords[];

const backend_record* const* registered_backends() {
    // Sorted once, so that what the module lists reads in engine numbers whatever the build's
    // order of the folders.
    static const std::vector<const backend_record*> sorted = [] {
        std::vector<const backend_record*> records;
        for (const backend_record* const* at = kRegisteredBackendRecords; *at; ++at) {
            records.push_back(*at);
        }
        std::sort(
            records.begin(), records.end(),
            [](const backend_record* a, const backend_record* b) { return a->engine < b->engine; });
        records.push_back(nullptr);
        return records;
    }();
    return sorted.data();
}

const backend_record* find_backend(int32_t engine) {
    for (const backend_record* const* at = registered_backends(); *at; ++at) {
        if ((*at)->engine == engine) return *at;
    }
    return nullptr;
}

}  // namespace orlith
