/*
 * orlith: the C interface of the inference runtime.
 *
 * The library embeds a Python interpreter and runs the engines inside it. A C or C++ program
 * includes this header and links the library (see the installation notes of the package for the
 * compiler and linker flags).
 *
 * Calling order:
 *   sdk_init_cc()                 once, before anything else;
 *   sdk_new_cc(config)            for each engine;
 *   sdk_process_cc(...)           any number of times (or sdk_process_tensors_cc, whose
 *                                 tensors carry their own shapes);
 *   sdk_delete_cc(handle)         for each engine;
 *   sdk_uninit_cc()               once, at the end.
 *
 * Interpreter lock: every function here must be called by a thread that holds the Python
 * interpreter lock. sdk_init_cc, on the call that starts the interpreter, leaves the calling
 * thread holding it; no function here releases or acquires it for the caller. A program that
 * calls from one thread (the one that called sdk_init_cc) needs nothing more. A program that
 * calls from several threads hands the lock over itself with the interpreter's own functions:
 * PyEval_SaveThread after sdk_init_cc; in each calling thread, PyGILState_Ensure once and
 * state = PyEval_SaveThread(), then PyEval_RestoreThread(state) before each call and
 * state = PyEval_SaveThread() after it, and at the thread's end PyEval_RestoreThread(state) and
 * PyGILState_Release; PyEval_RestoreThread of the first thread's state before sdk_uninit_cc.
 * The hand-over itself costs next to nothing; PyGILState_Ensure / PyGILState_Release around every
 * call work too, but on a thread the interpreter did not make they create and destroy its thread
 * state each time (about three times the cost of a small model's call). The Java layer of the
 * library keeps each thread's state in the same way. A call made without the lock, or while no
 * interpreter runs, fails with an Error line instead of running.
 *
 * Engines: one engine serves one process call at a time. A call on an engine that is busy in
 * another thread waits, with the interpreter lock released, until that call has finished. A call
 * on an engine that is busy in the calling thread itself (made from Python code that the
 * engine's call runs) fails with ORLITH_FAILED and an Error line.
 *
 * Handles are never reused within a process: a deleted handle stays unknown for good.
 *
 * Lifetime: one interpreter per process. After sdk_uninit_cc the interpreter cannot be started
 * again (NumPy cannot be loaded twice into one process): sdk_init_cc then fails with -1 and
 * every other function fails as for an unknown handle.
 *
 * Diagnostics go to standard output, prefixed "VEXA Error: \t" and the like; sdk_last_error_cc
 * gives the Error lines of the calling thread's last failed call, the framework's reason among
 * them.
 */
#ifndef ORLITH_H
#define ORLITH_H

#include <stdint.h>

/* The version of the interface this header declares: 2 adds the stage introspection
 * (sdk_stage_count_cc, sdk_stage_nodes_cc). A host compares it with sdk_api_version_cc() of the
 * library it runs on. */
#define ORLITH_API_VERSION 2

/* ORLITH_API marks the functions the library exports; the library's own sources define
 * ORLITH_BUILDING_LIBRARY. ORLITH_NOEXCEPT: no function here lets an exception out, and C++
 * callers may rely on it. */
#if defined(_WIN32)
#if defined(ORLITH_BUILDING_LIBRARY)
#define ORLITH_API __declspec(dllexport)
#else
#define ORLITH_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define ORLITH_API __attribute__((visibility("default")))
#else
#define ORLITH_API
#endif

#if defined(__cplusplus)
#define ORLITH_NOEXCEPT noexcept
#else
#define ORLITH_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Element type codes of the tensor descriptors ("dtype" of a node in the configuration). Every
 * code but ORLITH_STR can be fed and read through sdk_process_cc; a configuration naming a type
 * outside this table is refused by sdk_new_cc. */
enum orlith_data_type {
    ORLITH_INT8 = 1,   /* "int8": signed 8-bit */
    ORLITH_UINT8 = 2,  /* "uint8": unsigned 8-bit */
    ORLITH_INT16 = 3,  /* "int16": signed 16-bit */
    ORLITH_UINT16 = 4, /* "uint16": unsigned 16-bit */
    ORLITH_INT32 = 5,  /* "int", "int32", "long": signed 32-bit */
    ORLITH_UINT32 = 6, /* "uint", "uint32", "ulong": unsigned 32-bit */
    ORLITH_LONG = 7,   /* signed 32-bit; not produced by any configuration name */
    ORLITH_ULONG = 8,  /* unsigned 32-bit; not produced by any configuration name */
    ORLITH_INT64 = 9,  /* "int64", "longlong"; also a node without "dtype" */
    ORLITH_UINT64 = 10, /* "uint64", "ulonglong" */
    ORLITH_FLOAT = 11, /* "float", "float32": IEEE 754 32-bit */
    ORLITH_DOUBLE = 12, /* "float64", "double": IEEE 754 64-bit */
    ORLITH_FLOAT16 = 13, /* "float16": IEEE 754 16-bit, passed as its bit pattern */
    ORLITH_BOOL = 14,  /* "bool": one byte, 0 or 1 */
    ORLITH_STR = 18    /* "str": not usable through sdk_process_cc */
};

/* Statuses of sdk_process_cc besides an engine's own failure statuses. */
#define ORLITH_OK 0
#define ORLITH_FAILED (-1)        /* unknown handle, stage out of range, engine failure, a result
                                     larger than its room, ... */
#define ORLITH_OUTPUT_COUNT (-3)  /* the engine returned another number of outputs */
#define ORLITH_OUTPUT_CAST (-4)   /* a result item is not an array of numbers; earlier outputs
                                     written */
#define ORLITH_INPUT_CAST (-5)    /* an input buffer cannot become an array */
/* Every failure status comes with an Error line on standard output. */

/* Starts the interpreter unless it runs already, then prints the supported type codes.
 * 0, or -1 (after an Error line) when it cannot be started. */
ORLITH_API int32_t sdk_init_cc(void) ORLITH_NOEXCEPT;

/* Creates an engine. config is the UTF-8 text of one Python expression whose value is the
 * configuration dictionary (or anything dict() accepts, such as a list of key/value pairs);
 * byte strings such as the aes key are written as b'...' literals, or the aes section names a
 * "key_file" instead. The configuration is printed with the aes "key" and "iv" masked. Engines
 * whose nodes are texts (fastText, engine 3) are refused: they run through the Python module.
 * Returns the engine handle; 0 when the configuration was read but no engine resulted; -1 when
 * reading the configuration raised an exception (printed after "VEXA Error: \tsdk_new_cc "). */
ORLITH_API int64_t sdk_new_cc(const char* config) ORLITH_NOEXCEPT;

/* Runs one stage. inputs[i] points to the elements of the stage's i-th input, of the
 * descriptor's element type, shaped as the descriptor with its first dimension replaced by
 * batch, packed in C (row-major) order. outputs[i] receives the i-th output's elements in
 * C order, converted to the descriptor's element type where the engine produced another
 * numeric type.
 *
 * Room: the library takes output i to have exactly the room of its descriptor's shape with the
 * first dimension replaced by batch, in the descriptor's element type (for a [None, 3] float32
 * output and batch 4, 48 bytes). A result that does not fit is refused with ORLITH_FAILED and an
 * Error line naming the output, its size and the room; no buffer is written. A stage with an
 * output whose shape leaves a later dimension free (None or -1), or gives none at all, has no room
 * this call can know: it is refused, use sdk_process_sized_cc. The inputs are read by the same
 * rule, so each input buffer must hold its whole shape for batch.
 * Returns ORLITH_OK or a failure status (above). */
ORLITH_API int32_t sdk_process_cc(int64_t handle, int32_t stage, int32_t batch,
                                  void* const* inputs, void* const* outputs) ORLITH_NOEXCEPT;

/* sdk_process_cc with the room of every output given by the caller: output_capacities[i] is the
 * size of outputs[i] in bytes. output_sizes, unless null, receives the bytes of each result, also
 * when one did not fit (the call then fails with ORLITH_FAILED and writes no output), so a caller
 * can learn the room a result needs. */
ORLITH_API int32_t sdk_process_sized_cc(int64_t handle, int32_t stage, int32_t batch,
                                        void* const* inputs, void* const* outputs,
                                        const int64_t* output_capacities,
                                        int64_t* output_sizes) ORLITH_NOEXCEPT;

/* One tensor of sdk_process_tensors_cc. */
#define ORLITH_MAX_RANK 8
typedef struct orlith_tensor {
    void* data;    /* elements in C order */
    int64_t bytes; /* inputs: bytes at data; outputs: the room at data */
    int64_t size;  /* outputs, written: the result's bytes, also when it did not fit */
    int32_t dtype; /* enum orlith_data_type; inputs: must match the node (0: as configured);
                      outputs: written */
    int32_t rank;  /* inputs: given (0 for a scalar); outputs: written */
    int64_t shape[ORLITH_MAX_RANK]; /* inputs: given; outputs: written */
} orlith_tensor;

/* Runs one stage on tensors that carry their own shapes: any rank up to ORLITH_MAX_RANK (0 for
 * a scalar), any dimension free, none of them taken for a batch. input_count and output_count
 * are the stage's numbers of inputs and outputs. Each input's bytes must be exactly its shape's
 * elements in its node's type; its dtype is that type or 0. Every output measured gets its
 * dtype (its node's type), rank, shape and size written, also when the call then fails because
 * a result is larger than its room: nothing at all is written to the data of any output then,
 * and the sizes tell the room to give. A result of more than ORLITH_MAX_RANK dimensions is
 * refused. Returns ORLITH_OK or a failure status (above); sdk_last_error_cc tells why. */
ORLITH_API int32_t sdk_process_tensors_cc(int64_t handle, int32_t stage,
                                          const orlith_tensor* inputs, int32_t input_count,
                                          orlith_tensor* outputs,
                                          int32_t output_count) ORLITH_NOEXCEPT;

/* Gives output index of a sdk_process_tensors_alloc_cc call a buffer of bytes bytes: valid at
 * least until the call returns, and the caller's to free whatever the call's status. Null fails
 * the call unless bytes is 0. It must not call into the library. */
typedef void* (*orlith_output_allocator)(void* context, int32_t index, int64_t bytes);

/* sdk_process_tensors_cc with every output's room given by the caller for the result itself: once
 * all results are measured, and before anything is written, allocate(context, i, size) is called
 * for each output i in order, with the bytes of its result. The output's data and bytes then hold
 * that buffer and size; its dtype, rank, shape and size are written as for
 * sdk_process_tensors_cc, and data and bytes of the outputs are not read. */
ORLITH_API int32_t sdk_process_tensors_alloc_cc(int64_t handle, int32_t stage,
                                                const orlith_tensor* inputs, int32_t input_count,
                                                orlith_tensor* outputs, int32_t output_count,
                                                orlith_output_allocator allocate,
                                                void* context) ORLITH_NOEXCEPT;

/* One tensor of a stage as the configuration describes it (sdk_stage_nodes_cc). */
typedef struct orlith_node {
    const char* name;               /* the configured node name; valid while the engine lives */
    int32_t dtype;                  /* enum orlith_data_type */
    int32_t rank;                   /* -1 when the configuration gives no shape */
    int64_t shape[ORLITH_MAX_RANK]; /* -1 for a free dimension */
} orlith_node;

/* ORLITH_API_VERSION of the library itself. */
ORLITH_API int32_t sdk_api_version_cc(void) ORLITH_NOEXCEPT;

/* The number of stages of an engine, or -1 (after an Error line) for an unknown handle. */
ORLITH_API int32_t sdk_stage_count_cc(int64_t handle) ORLITH_NOEXCEPT;

/* The tensors of one stage, in configured order (the order of the process calls): outputs 0 for
 * its inputs, 1 for its outputs. Writes min(count, capacity) records to nodes (nodes may be null
 * when capacity is 0, to learn the count) and returns the count; -1 after an Error line for an
 * unknown handle, a stage outside the engine's stages, outputs other than 0 and 1, a negative
 * capacity, a null nodes with a capacity, or a configured shape of more than ORLITH_MAX_RANK
 * dimensions. Needs no interpreter lock: the nodes are fixed when the engine is made. */
ORLITH_API int32_t sdk_stage_nodes_cc(int64_t handle, int32_t stage, int32_t outputs,
                                      orlith_node* nodes, int32_t capacity) ORLITH_NOEXCEPT;

/* The Error lines of the calling thread's last call that logged one, without their prefixes, in
 * order, joined by line ends (no final one), the framework's own reason among them where there
 * is one. At most size - 1 bytes of the text are copied to buffer, cut at a character boundary,
 * and followed by a NUL (nothing is written when size is 0 or buffer null). Returns the text's
 * full length in bytes, so a result of size or more means it was cut; 0 when this thread has
 * reported no error. */
ORLITH_API int64_t sdk_last_error_cc(char* buffer, int64_t size) ORLITH_NOEXCEPT;

/* The library's version, for example "1.8.26"; a static text, valid for the whole process. */
ORLITH_API const char* sdk_version_cc(void) ORLITH_NOEXCEPT;

/* Deletes an engine. Returns -1 in every case, also after deleting it. */
ORLITH_API int32_t sdk_delete_cc(int64_t handle) ORLITH_NOEXCEPT;

/* Deletes the engines still alive and finalises the interpreter that sdk_init_cc started.
 * 0; -1 (after an Error line) when the interpreter was not started by this library. */
ORLITH_API int32_t sdk_uninit_cc(void) ORLITH_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* ORLITH_H */
