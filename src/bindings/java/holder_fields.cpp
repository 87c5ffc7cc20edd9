#include "bindings/java/holder_fields.h"

#include "common/dtype.h"
#include "common/log.h"

namespace orlith {

std::string field_name(const C_node_info& node) {
    std::string field = node.name.substr(0, node.name.find(':'));
    for (size_t i = 0; i < field.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(field[i]);
        const bool digit = c >= '0' && c <= '9';
        const bool fits = c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          c == '_' || c == '$' || (digit && i > 0);
        if (!fits) field[i] = '_';
    }
    return field;
}

int64_t input_bytes_needed(const C_node_info& node, int32_t batch) {
    if (node.shape.empty() || batch < 0) return -1;
    // Overflow found by the multiplication itself: a division per dimension costs more than the
    // rest of the check.
    int64_t count = batch;
    for (size_t d = 1; d < node.shape.size(); ++d) {
        if (node.shape[d] < 0) return -1;
        if (__builtin_mul_overflow(count, node.shape[d], &count)) return -1;
    }
    int64_t bytes = 0;
    if (__builtin_mul_overflow(count, int64_t(dtype_width(node.dtype)), &bytes)) return -1;
    return bytes;
}

void log_input_too_short(const char* caller, const C_node_info& node, int64_t elements,
                         int32_t batch, int64_t needed_bytes) {
    log_error("%s input %s holds %lld elements, batch %d needs %lld\n", caller,
              field_name(node).c_str(), static_cast<long long>(elements), int(batch),
              static_cast<long long>(needed_bytes / dtype_width(node.dtype)));
}

engine_ref find_holder_stage(const char* caller, int64_t handle, int32_t stage,
                             const C_sub_graph*& graph) {
    engine_ref engine = engine_of(caller, handle);
    if (!engine) return engine;
    graph = engine->find_stage(stage);
    if (!graph) {
        log_error("%s bad net_stage:%d\n", caller, int(stage));
        engine.reset();
    }
    return engine;
}

}  // namespace orlith
