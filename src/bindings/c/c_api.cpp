// The C interface: the functions for programs that embed the interpreter through the library.
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>

#include "bindings/c/boundary.h"
#include "common/dtype.h"
#include "common/log.h"
#include "common/py_ref.h"
#include "common/secure_wipe.h"
#include "core/c_process_path.h"
#include "core/engine_creation.h"
#include "core/interpreter.h"
#include "core/python_caller.h"
#include "core/stage_nodes.h"
#include "core/version.h"
#include "orlith.h"

namespace py = pybind11;

namespace orlith {
namespace {

// The printed configuration must not carry the model's secret: the aes "key" and "iv" are shown
// masked, and an aes section we cannot copy key by key is masked whole.
py::dict masked_for_print(const py::dict& config) {
    if (!config.contains("aes")) return config;
    py::dict shown(config.attr("copy")());
    py::object section = config["aes"];
    const py::str mask("***");
    if (PyDict_Check(section.ptr())) {
        py::dict aes(section.attr("copy")());
        for (const char* secret : {"key", "iv"}) {
            if (aes.contains(secret)) aes[secret] = mask;
        }
        shown["aes"] = aes;
    } else {
        shown["aes"] = mask;
    }
    return shown;
}

// The configuration text was evaluated here, so its aes "key" and "iv" bytes are copies of our
// making: once the engine keeps its own, they are wiped, unless something else can still reach
// them (an expression that named a global, a section shared with other objects).
void wipe_evaluated_secrets(const py::object& evaluated, const py::dict& dictionary) {
    const Py_ssize_t ours = evaluated.ptr() == dictionary.ptr() ? 2 : 1;
    if (Py_REFCNT(evaluated.ptr()) != ours) return;
    const py::handle section = PyDict_GetItemString(dictionary.ptr(), "aes");
    if (!section || !PyDict_Check(section.ptr()) || Py_REFCNT(section.ptr()) != 1) return;
    for (const char* secret : {"key", "iv"}) {
        const py::handle value = PyDict_GetItemString(section.ptr(), secret);
        if (value && PyBytes_CheckExact(value.ptr()) && Py_REFCNT(value.ptr()) == 1) {
            secure_wipe(PyBytes_AS_STRING(value.ptr()), size_t(PyBytes_GET_SIZE(value.ptr())));
        }
    }
}

// Evaluating the text leaves the decoded key or IV in the interpreter parser's dead stack frames
// below ours; they are overwritten before the call returns.
__attribute__((noinline)) void wipe_stack_below() {
    volatile unsigned char area[64 * 1024];
    secure_wipe(const_cast<unsigned char*>(area), sizeof area);
}

// The dictionary goes through the interpreter's own sys.stdout. Both streams are flushed around
// it so that it appears between the log lines written before and after it.
void print_config(const py::dict& config) {
    std::fflush(stdout);
    py::print(masked_for_print(config), py::arg("flush") = true);
}

}  // namespace
}  // namespace orlith

using namespace orlith;

// The header's constants are the library's own codes and statuses.
constexpr bool same_code(orlith_data_type header, C_data_type internal) {
    return int32_t(header) == int32_t(internal);
}
static_assert(same_code(ORLITH_INT8, INT8) && same_code(ORLITH_UINT8, UINT8) &&
                  same_code(ORLITH_INT16, INT16) && same_code(ORLITH_UINT16, UINT16) &&
                  same_code(ORLITH_INT32, INT32) && same_code(ORLITH_UINT32, UINT32) &&
                  same_code(ORLITH_LONG, LONG) && same_code(ORLITH_ULONG, ULONG) &&
                  same_code(ORLITH_INT64, INT64) && same_code(ORLITH_UINT64, UINT64) &&
                  same_code(ORLITH_FLOAT, FLOAT) && same_code(ORLITH_DOUBLE, DOUBLE) &&
                  same_code(ORLITH_FLOAT16, FLOAT16) && same_code(ORLITH_BOOL, BOOL) &&
                  same_code(ORLITH_STR, STR),
              "orlith.h's type codes are the C_data_type codes");
static_assert(dtype_width(ORLITH_INT8) == 1 && dtype_width(ORLITH_UINT16) == 2 &&
                  dtype_width(ORLITH_FLOAT16) == 2 && dtype_width(ORLITH_BOOL) == 1 &&
                  dtype_width(ORLITH_INT32) == 4 && dtype_width(ORLITH_DOUBLE) == 8,
              "the element widths a C host sizes its buffers by");
static_assert(sizeof(orlith_tensor) == 96 && offsetof(orlith_tensor, dtype) == 24 &&
                  offsetof(orlith_tensor, shape) == 32,
              "orlith_tensor has no padding a C host's compiler could lay out otherwise");
static_assert(sizeof(orlith_node) == 80 && offsetof(orlith_node, dtype) == 8 &&
                  offsetof(orlith_node, shape) == 16,
              "orlith_node has no padding a C host's compiler could lay out otherwise");
static_assert(ORLITH_FAILED == kStatusFailed && ORLITH_OUTPUT_COUNT == kStatusOutputCount &&
                  ORLITH_OUTPUT_CAST == kStatusOutputCast && ORLITH_INPUT_CAST == kStatusInputCast,
              "orlith.h's statuses are the C path's");

extern "C" {

ORLITH_API int32_t sdk_init_cc(void) noexcept {
    static const char* const kName = "sdk_init_cc";
    return guarded(kName, int32_t(-1), [&]() -> int32_t {
        try {
            if (interpreter_start(kName) != 0) return -1;
            log_info("support data type:\n");
            static const struct {
                const char* name;
                C_data_type code;
            } kCodes[] = {{"INT32", INT32},     {"UINT32", UINT32}, {"LONG", LONG},
                          {"ULONG", ULONG},     {"INT64", INT64},   {"UINT64", UINT64},
                          {"FLOAT", FLOAT},     {"DOUBLE", DOUBLE}, {"INT8", INT8},
                          {"UINT8", UINT8},     {"INT16", INT16},   {"UINT16", UINT16},
                          {"FLOAT16", FLOAT16}, {"BOOL", BOOL}};
            for (const auto& code : kCodes) log_info("%s: %d\n", code.name, int(code.code));
            log_info("%s sucess\n", kName);
            return 0;
        } catch (const std::exception& error) {
            log_plain("%s %s\n", kName, error.what());
            return -1;
        }
    });
}

ORLITH_API int64_t sdk_new_cc(const char* config) noexcept {
    static const char* const kName = "sdk_new_cc";
    return guarded(kName, int64_t(-1), [&]() -> int64_t {
        if (!interpreter_usable(kName)) return -1;
        // The text is evaluated in the caller's namespace (__main__'s for a C or Java host), taken
        // here: beneath our own frame it would be that frame's.
        py::object globals = py::globals();
        // The configuration's own expression and the framework code of the creation alike.
        return beneath_python_caller([&]() -> int64_t {
            try {
                if (!config) throw std::invalid_argument("the configuration text is null");
                const py::str text = steal<py::str>(
                    PyUnicode_DecodeUTF8(config, Py_ssize_t(std::strlen(config)), nullptr));
                if (!text) throw py::error_already_set();  // the decoding error
                // Expression mode; the binding layer puts the coding line in front and supplies
                // __builtins__ when the namespace lacks it.
                py::object value = py::eval<py::eval_expr>(text, globals, globals);
                py::dict dictionary =
                    PyDict_Check(value.ptr()) ? borrow<py::dict>(value) : py::dict(value);
                print_config(dictionary);
                // Raw buffers are read and written by the element width of each node's type: a
                // name outside the table would size them wrongly.
                const int64_t handle = create_engine(dictionary, type_names::table_only);
                wipe_evaluated_secrets(value, dictionary);
                wipe_stack_below();
                return handle;
            } catch (const std::exception& error) {
                log_error("%s %s", kName, error.what());
                return -1;
            }
        });
    });
}

ORLITH_API int32_t sdk_process_cc(int64_t handle, int32_t stage, int32_t batch, void* const* inputs,
                                  void* const* outputs) noexcept {
    static const char* const kName = "sdk_process_cc";
    return guarded(kName, int32_t(-1), [&]() -> int32_t {
        if (!interpreter_usable(kName)) return -1;
        return process_c(kName, handle, stage, batch, inputs, outputs, output_room{});
    });
}

ORLITH_API int32_t sdk_process_sized_cc(int64_t handle, int32_t stage, int32_t batch,
                                        void* const* inputs, void* const* outputs,
                                        const int64_t* output_capacities,
                                        int64_t* output_sizes) noexcept {
    static const char* const kName = "sdk_process_sized_cc";
    return guarded(kName, int32_t(-1), [&]() -> int32_t {
        if (!interpreter_usable(kName)) return -1;
        if (!output_capacities) {
            log_error("%s output_capacities is null\n", kName);
            return -1;
        }
        return process_c(kName, handle, stage, batch, inputs, outputs,
                         output_room{output_capacities, output_sizes});
    });
}

ORLITH_API int32_t sdk_process_tensors_cc(int64_t handle, int32_t stage,
                                          const orlith_tensor* inputs, int32_t input_count,
                                          orlith_tensor* outputs, int32_t output_count) noexcept {
    static const char* const kName = "sdk_process_tensors_cc";
    return guarded(kName, int32_t(-1), [&]() -> int32_t {
        if (!interpreter_usable(kName)) return -1;
        return process_tensors(kName, handle, stage, inputs, input_count, outputs, output_count);
    });
}

ORLITH_API int32_t sdk_api_version_cc(void) noexcept { return ORLITH_API_VERSION; }

ORLITH_API int32_t sdk_stage_count_cc(int64_t handle) noexcept {
    static const char* const kName = "sdk_stage_count_cc";
    return guarded(kName, int32_t(-1), [&] { return stage_count(kName, handle); });
}

ORLITH_API int32_t sdk_stage_nodes_cc(int64_t handle, int32_t stage, int32_t outputs,
                                      orlith_node* nodes, int32_t capacity) noexcept {
    static const char* const kName = "sdk_stage_nodes_cc";
    return guarded(kName, int32_t(-1), [&]() -> int32_t {
        if (capacity < 0 || (capacity > 0 && !nodes)) {
            log_error("%s room for %d nodes at %s\n", kName, int(capacity),
                      nodes ? "a buffer" : "null");
            return -1;
        }
        engine_ref engine;
        const std::vector<C_node_info>* found = stage_nodes(kName, handle, stage, outputs, engine);
        if (!found) return -1;
        // Checked before anything is written: a refusal leaves the caller's records as they were.
        for (const C_node_info& node : *found) {
            if (node.shape.size() > ORLITH_MAX_RANK) {
                log_error("%s node %s has %d dimensions , a record holds at most %d\n", kName,
                          node.name.c_str(), int(node.shape.size()), ORLITH_MAX_RANK);
                return -1;
            }
        }
        const size_t written = std::min(found->size(), size_t(capacity));
        for (size_t i = 0; i < written; ++i) {
            const C_node_info& node = (*found)[i];
            orlith_node& record = nodes[i];
            record = orlith_node{};
            record.name = node.name.c_str();
            record.dtype = node.dtype;
            record.rank = node.shape_given ? int32_t(node.shape.size()) : -1;
            std::copy(node.shape.begin(), node.shape.end(), record.shape);
        }
        return int32_t(found->size());
    });
}

ORLITH_API int32_t sdk_process_tensors_alloc_cc(int64_t handle, int32_t stage,
                                                const orlith_tensor* inputs, int32_t input_count,
                                                orlith_tensor* outputs, int32_t output_count,
                                                orlith_output_allocator allocate,
                                                void* context) noexcept {
    static const char* const kName = "sdk_process_tensors_alloc_cc";
    return guarded(kName, int32_t(-1), [&]() -> int32_t {
        if (!interpreter_usable(kName)) return -1;
        if (!allocate) {
            log_error("%s allocate is null\n", kName);
            return -1;
        }
        struct host_room {
            orlith_output_allocator allocate;
            void* context;
            orlith_tensor* outputs;
        } room{allocate, context, outputs};
        // One pointer captured: the function keeps it inline, with no allocation of its own.
        const output_allocator give = [host = &room](size_t index, int64_t bytes) -> void* {
            void* buffer = host->allocate(host->context, int32_t(index), bytes);
            // Outputs are checked against their count before the run, so index is one of them.
            host->outputs[index].data = buffer;
            host->outputs[index].bytes = buffer ? bytes : 0;
            return buffer;
        };
        return process_tensors_allocated(kName, handle, stage, inputs, input_count, outputs,
                                         output_count, give);
    });
}

ORLITH_API int64_t sdk_last_error_cc(char* buffer, int64_t size) noexcept {
    // Logs nothing itself: a failure here must not replace the line the host asks for.
    try {
        const std::string& line = last_error_of_this_thread();
        if (buffer && size > 0) {
            size_t kept = line.size();
            if (int64_t(kept) > size - 1) kept = size_t(size - 1);
            // A UTF-8 character cut in two would leave the host an invalid text.
            if (kept < line.size()) {
                while (kept > 0 && (static_cast<unsigned char>(line[kept]) & 0xC0) == 0x80) --kept;
            }
            std::memcpy(buffer, line.data(), kept);
            buffer[kept] = '\0';
        }
        return int64_t(line.size());
    } catch (...) {
        return 0;
    }
}

ORLITH_API const char* sdk_version_cc(void) noexcept {
    try {
        static const std::string version = library_version();
        return version.c_str();
    } catch (...) {
        return "";
    }
}

ORLITH_API int32_t sdk_delete_cc(int64_t handle) noexcept {
    static const char* const kName = "sdk_delete_cc";
    return guarded(kName, int32_t(-1), [&]() -> int32_t {
        if (handle == 0) return -1;
        if (!interpreter_usable(kName)) return -1;
        if (!delete_engine(handle)) {
            log_error("%s bad handle %lld\n", kName, static_cast<long long>(handle));
        }
        return -1;
    });
}

ORLITH_API int32_t sdk_uninit_cc(void) noexcept {
    static const char* const kName = "sdk_uninit_cc";
    return guarded(kName, int32_t(-1), [&]() -> int32_t {
        if (!Py_IsInitialized()) return 0;
        if (!interpreter_usable(kName)) return -1;
        return interpreter_finish(kName);
    });
}

}  // extern "C"
