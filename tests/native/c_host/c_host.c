/*
 * A C host of the library, written against orlith.h alone. It runs a script of calls, one a
 * line, so that the test driver can play any sequence of calls with files it made:
 *
 *   init                                  sdk_init_cc
 *   new CONFIG_FILE                       sdk_new_cc with the file's text; the handle becomes @N
 *   process H STAGE BATCH IN... -- OUT... sdk_process_cc; IN is a file of raw input bytes (or
 *                                         "null"), OUT is PATH:BYTES, a buffer of BYTES bytes
 *                                         filled with 0xA5 first and written to PATH afterwards;
 *                                         "guard:FILE" and PATH:BYTES:guard place the buffer so
 *                                         that it ends where an inaccessible page begins
 *   sized H STAGE BATCH IN... -- OUT...   sdk_process_sized_cc with each OUT's BYTES as its
 *                                         capacity; prints the status and the sizes written
 *   bench COUNT H STAGE BATCH IN... -- OUT...  the same call COUNT times, timed
 *   tensors H STAGE IN... -- OUT...       sdk_process_tensors_cc; IN is FILE,DTYPE,BYTES,SHAPE
 *                                         with SHAPE the dimensions joined by "x" ("-" for a
 *                                         scalar), its data in a guarded buffer; OUT is
 *                                         PATH:BYTES, a guarded buffer; prints the status, then
 *                                         "tensor K dtype rank shape size" for each output
 *   named H STAGE NAME=IN... -- NAME=OUT...  tensors with its inputs and outputs given by node
 *                                         name in any order: placed by sdk_stage_nodes_cc
 *   apiversion                            ORLITH_API_VERSION and sdk_api_version_cc
 *   stages H                              sdk_stage_count_cc
 *   nodes H STAGE OUTPUTS CAPACITY        sdk_stage_nodes_cc into CAPACITY records ("nullN":
 *                                         a null pointer and capacity N); prints the count, then
 *                                         "node K name dtype rank shape" for each record written
 *   lasterror SIZE                        sdk_last_error_cc into a guarded buffer of SIZE bytes
 *                                         (none for 0); prints the length and the text
 *   version                               sdk_version_cc
 *   delete H                              sdk_delete_cc
 *   uninit                                sdk_uninit_cc
 *
 * H is @N (the N-th handle that new returned, from 0) or a number. Every call prints
 * "host: <command> <result>" on standard output, in order with the library's own lines.
 */
/* mmap with MAP_ANONYMOUS */
#define _DEFAULT_SOURCE
#include <stdarg.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "orlith.h"

#define MAX_HANDLES 64
#define MAX_TENSORS 32
#define MAX_WORDS 80

static int64_t handles[MAX_HANDLES];
static int handle_count = 0;

static void say(const char* format, ...) __attribute__((format(printf, 1, 2)));

static void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    fputs("host: ", stdout);
    vprintf(format, args);
    fputc('\n', stdout);
    va_end(args);
    fflush(stdout);
}

static char* read_file(const char* path, long* size) {
    FILE* file = fopen(path, "rb");
    if (!file) {
        fprintf(stderr, "c_host: cannot open %s\n", path);
        exit(2);
    }
    fseek(file, 0, SEEK_END);
    long length = ftell(file);
    fseek(file, 0, SEEK_SET);
    char* data = malloc((size_t)length + 1);
    if (!data || fread(data, 1, (size_t)length, file) != (size_t)length) {
        fprintf(stderr, "c_host: cannot read %s\n", path);
        exit(2);
    }
    data[length] = '\0';
    fclose(file);
    if (size) *size = length;
    return data;
}

static void write_file(const char* path, const void* data, size_t size) {
    FILE* file = fopen(path, "wb");
    if (!file || fwrite(data, 1, size, file) != size) {
        fprintf(stderr, "c_host: cannot write %s\n", path);
        exit(2);
    }
    fclose(file);
}

static int64_t handle_of(const char* word) {
    if (word[0] == '@') {
        int index = atoi(word + 1);
        if (index < 0 || index >= handle_count) {
            fprintf(stderr, "c_host: no handle %s\n", word);
            exit(2);
        }
        return handles[index];
    }
    return strtoll(word, NULL, 0);
}

/* size bytes that end where a PROT_NONE page begins: a read or write past them faults. */
static void* guarded_buffer(size_t size) {
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    const size_t pages = (size + page - 1) / page + 1;
    char* base = mmap(NULL, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED || mprotect(base + (pages - 1) * page, page, PROT_NONE) != 0) {
        fprintf(stderr, "c_host: cannot map a guarded buffer\n");
        exit(2);
    }
    return base + (pages - 1) * page - size;
}

/* A process call as the words after the command name: H STAGE BATCH IN... -- OUT... */
struct call {
    int64_t handle;
    int32_t stage, batch;
    int input_count, output_count;
    void* inputs[MAX_TENSORS];
    void* outputs[MAX_TENSORS];
    size_t output_sizes[MAX_TENSORS];
    int guarded_input[MAX_TENSORS], guarded_output[MAX_TENSORS];
    const char* output_paths[MAX_TENSORS];
};

static void parse_call(char** words, int count, struct call* call) {
    if (count < 3) {
        fprintf(stderr, "c_host: process needs H STAGE BATCH\n");
        exit(2);
    }
    memset(call, 0, sizeof *call);
    call->handle = handle_of(words[0]);
    call->stage = (int32_t)strtol(words[1], NULL, 0);
    call->batch = (int32_t)strtol(words[2], NULL, 0);
    int i = 3;
    for (; i < count && strcmp(words[i], "--") != 0; ++i) {
        const int k = call->input_count++;
        if (strncmp(words[i], "guard:", 6) == 0) {
            long size = 0;
            char* data = read_file(words[i] + 6, &size);
            call->inputs[k] = guarded_buffer((size_t)size);
            memcpy(call->inputs[k], data, (size_t)size);
            free(data);
            call->guarded_input[k] = 1;
        } else {
            call->inputs[k] = strcmp(words[i], "null") == 0 ? NULL : read_file(words[i], NULL);
        }
    }
    for (++i; i < count; ++i) {
        char* colon = strrchr(words[i], ':');
        if (!colon) {
            fprintf(stderr, "c_host: output %s needs PATH:BYTES\n", words[i]);
            exit(2);
        }
        const int k = call->output_count++;
        if (strcmp(colon, ":guard") == 0) {
            call->guarded_output[k] = 1;
            *colon = '\0';
            colon = strrchr(words[i], ':');
            if (!colon) {
                fprintf(stderr, "c_host: output %s needs PATH:BYTES:guard\n", words[i]);
                exit(2);
            }
        }
        *colon = '\0';
        call->output_paths[k] = words[i];
        call->output_sizes[k] = (size_t)strtoul(colon + 1, NULL, 0);
        call->outputs[k] = call->guarded_output[k]
                               ? guarded_buffer(call->output_sizes[k])
                               : malloc(call->output_sizes[k] ? call->output_sizes[k] : 1);
        memset(call->outputs[k], 0xA5, call->output_sizes[k]);
    }
}

static void finish_call(struct call* call) {
    for (int k = 0; k < call->output_count; ++k) {
        write_file(call->output_paths[k], call->outputs[k], call->output_sizes[k]);
        if (!call->guarded_output[k]) free(call->outputs[k]);
    }
    /* Guarded buffers stay mapped: the host is a short-lived test program. */
    for (int k = 0; k < call->input_count; ++k) {
        if (!call->guarded_input[k]) free(call->inputs[k]);
    }
}

static int32_t run_call(const struct call* call) {
    return sdk_process_cc(call->handle, call->stage, call->batch,
                          call->input_count ? call->inputs : NULL,
                          call->output_count ? call->outputs : NULL);
}

/* tensors H STAGE IN... -- OUT... */
static void run_tensors(char** words, int count) {
    if (count < 2) {
        fprintf(stderr, "c_host: tensors needs H STAGE\n");
        exit(2);
    }
    static orlith_tensor inputs[MAX_TENSORS], outputs[MAX_TENSORS];
    const char* paths[MAX_TENSORS];
    int input_count = 0, output_count = 0;
    const int64_t handle = handle_of(words[0]);
    const int32_t stage = (int32_t)strtol(words[1], NULL, 0);
    int i = 2;
    for (; i < count && strcmp(words[i], "--") != 0; ++i) {
        orlith_tensor* tensor = &inputs[input_count++];
        memset(tensor, 0, sizeof *tensor);
        char* file = strtok(words[i], ",");
        char* dtype = strtok(NULL, ",");
        char* bytes = strtok(NULL, ",");
        char* shape = strtok(NULL, ",");
        if (!file || !dtype || !bytes || !shape) {
            fprintf(stderr, "c_host: input %s needs FILE,DTYPE,BYTES,SHAPE\n", words[i]);
            exit(2);
        }
        long size = 0;
        char* data = read_file(file, &size);
        tensor->data = guarded_buffer((size_t)size);
        memcpy(tensor->data, data, (size_t)size);
        free(data);
        tensor->dtype = (int32_t)strtol(dtype, NULL, 0);
        tensor->bytes = strtoll(bytes, NULL, 0);
        if (strcmp(shape, "-") != 0) {
            for (char* end = shape; *end && tensor->rank < ORLITH_MAX_RANK + 1;) {
                tensor->shape[tensor->rank++ % ORLITH_MAX_RANK] = strtoll(end, &end, 0);
                if (*end == 'x') ++end;
            }
        }
    }
    for (++i; i < count; ++i) {
        char* colon = strrchr(words[i], ':');
        if (!colon) {
            fprintf(stderr, "c_host: output %s needs PATH:BYTES\n", words[i]);
            exit(2);
        }
        *colon = '\0';
        orlith_tensor* tensor = &outputs[output_count];
        paths[output_count++] = words[i];
        /* What the library does not write stays visible. */
        memset(tensor, 0, sizeof *tensor);
        tensor->size = tensor->dtype = tensor->rank = -7;
        tensor->bytes = strtoll(colon + 1, NULL, 0);
        tensor->data = guarded_buffer((size_t)tensor->bytes);
        memset(tensor->data, 0xA5, (size_t)tensor->bytes);
    }
    say("tensors %d",
        sdk_process_tensors_cc(handle, stage, input_count ? inputs : NULL, input_count,
                               output_count ? outputs : NULL, output_count));
    for (int k = 0; k < output_count; ++k) {
        const orlith_tensor* tensor = &outputs[k];
        char shape[ORLITH_MAX_RANK * 24] = "";
        for (int d = 0; d < tensor->rank && d < ORLITH_MAX_RANK; ++d) {
            snprintf(shape + strlen(shape), sizeof shape - strlen(shape), "%s%lld", d ? "x" : "",
                     (long long)tensor->shape[d]);
        }
        say("tensor %d %d %d %s %lld", k, (int)tensor->dtype, (int)tensor->rank,
            tensor->rank > 0 ? shape : "-", (long long)tensor->size);
        write_file(paths[k], tensor->data, (size_t)tensor->bytes);
    }
}

/* named H STAGE NAME=IN... -- NAME=OUT...: a host that knows its tensors by name asks the engine
 * where each goes, then runs the tensors call with them in the stage's order. */
static void run_named(char** words, int count) {
    if (count < 2) {
        fprintf(stderr, "c_host: named needs H STAGE\n");
        exit(2);
    }
    const int64_t handle = handle_of(words[0]);
    const int32_t stage = (int32_t)strtol(words[1], NULL, 0);
    char* ordered[MAX_WORDS];
    int placed = 2, side = 0, first = 2;
    ordered[0] = words[0];
    ordered[1] = words[1];
    for (int i = 2; i <= count; ++i) {
        if (i < count && strcmp(words[i], "--") != 0) continue;
        /* words[first..i) are the given tensors of one side, each NAME=IN (or NAME=OUT) */
        orlith_node nodes[MAX_TENSORS];
        const int32_t known = sdk_stage_nodes_cc(handle, stage, side, nodes, MAX_TENSORS);
        if (known < 0 || known > MAX_TENSORS || known != i - first) {
            say("named %d", known < 0 ? known : -100);
            return;
        }
        for (int32_t k = 0; k < known; ++k) {
            char* found = NULL;
            for (int j = first; j < i && !found; ++j) {
                const size_t length = strlen(nodes[k].name);
                if (strncmp(words[j], nodes[k].name, length) == 0 && words[j][length] == '=') {
                    found = words[j] + length + 1;
                }
            }
            if (!found) {
                say("named missing %s", nodes[k].name);
                return;
            }
            ordered[placed++] = found;
        }
        if (i < count) ordered[placed++] = words[i];
        side = 1;
        first = i + 1;
    }
    run_tensors(ordered, placed);
}

/* nodes H STAGE OUTPUTS CAPACITY */
static void run_nodes(char** words) {
    static orlith_node nodes[MAX_TENSORS];
    /* "null" and "nullN": a null pointer with the capacity 0 or N. */
    const int null_nodes = strncmp(words[3], "null", 4) == 0;
    const int32_t capacity = (int32_t)strtol(words[3] + (null_nodes ? 4 : 0), NULL, 0);
    /* Records the library does not write stay visible. */
    memset(nodes, 0x5A, sizeof nodes);
    const int32_t count = sdk_stage_nodes_cc(handle_of(words[0]), (int32_t)strtol(words[1], NULL, 0),
                                             (int32_t)strtol(words[2], NULL, 0),
                                             null_nodes ? NULL : nodes, capacity);
    say("nodes %d", (int)count);
    for (int k = 0; !null_nodes && k < count && k < capacity; ++k) {
        const orlith_node* node = &nodes[k];
        char shape[ORLITH_MAX_RANK * 24] = "";
        for (int d = 0; d < node->rank && d < ORLITH_MAX_RANK; ++d) {
            snprintf(shape + strlen(shape), sizeof shape - strlen(shape), "%s%lld", d ? "x" : "",
                     (long long)node->shape[d]);
        }
        say("node %d %s %d %d %s", k, node->name, (int)node->dtype, (int)node->rank,
            node->rank > 0 ? shape : "-");
    }
}

static void run_last_error(const char* size_word) {
    const int64_t size = strtoll(size_word, NULL, 0);
    char* buffer = size > 0 ? guarded_buffer((size_t)size) : NULL;
    if (buffer) memset(buffer, 'Z', (size_t)size);
    const int64_t length = sdk_last_error_cc(buffer, size);
    say("lasterror %lld [%s]", (long long)length, buffer ? buffer : "");
}

static double now_seconds(void) {
    struct timespec time;
    clock_gettime(CLOCK_MONOTONIC, &time);
    return (double)time.tv_sec + (double)time.tv_nsec * 1e-9;
}

static void run_line(char* line) {
    char* words[MAX_WORDS];
    int count = 0;
    for (char* word = strtok(line, " \t\r\n"); word && count < MAX_WORDS;
         word = strtok(NULL, " \t\r\n")) {
        words[count++] = word;
    }
    if (count == 0 || words[0][0] == '#') return;
    const char* command = words[0];
    if (strcmp(command, "init") == 0) {
        say("init %d", sdk_init_cc());
    } else if (strcmp(command, "new") == 0 && count == 2) {
        char* text = read_file(words[1], NULL);
        const int64_t handle = sdk_new_cc(text);
        free(text);
        if (handle_count < MAX_HANDLES) handles[handle_count++] = handle;
        say("new %lld", (long long)handle);
    } else if (strcmp(command, "process") == 0) {
        struct call call;
        parse_call(words + 1, count - 1, &call);
        say("process %d", run_call(&call));
        finish_call(&call);
    } else if (strcmp(command, "sized") == 0) {
        struct call call;
        parse_call(words + 1, count - 1, &call);
        int64_t capacities[MAX_TENSORS], sizes[MAX_TENSORS];
        char text[MAX_TENSORS * 24] = "";
        for (int k = 0; k < call.output_count; ++k) {
            capacities[k] = (int64_t)call.output_sizes[k];
            sizes[k] = -7; /* what the library does not write stays visible */
        }
        const int32_t status = sdk_process_sized_cc(call.handle, call.stage, call.batch,
                                                    call.input_count ? call.inputs : NULL,
                                                    call.output_count ? call.outputs : NULL,
                                                    capacities, sizes);
        for (int k = 0; k < call.output_count; ++k) {
            snprintf(text + strlen(text), sizeof text - strlen(text), " %lld", (long long)sizes[k]);
        }
        say("sized %d%s", status, text);
        finish_call(&call);
    } else if (strcmp(command, "bench") == 0 && count > 1) {
        const long repeat = strtol(words[1], NULL, 0);
        struct call call;
        parse_call(words + 2, count - 2, &call);
        int32_t status = run_call(&call); /* warm-up */
        const double start = now_seconds();
        for (long i = 0; i < repeat && status == 0; ++i) status = run_call(&call);
        const double seconds = now_seconds() - start;
        say("bench %d %.1f", status, seconds / (double)repeat * 1e9);
        finish_call(&call);
    } else if (strcmp(command, "tensors") == 0) {
        run_tensors(words + 1, count - 1);
    } else if (strcmp(command, "named") == 0) {
        run_named(words + 1, count - 1);
    } else if (strcmp(command, "apiversion") == 0) {
        say("apiversion %d %d", ORLITH_API_VERSION, (int)sdk_api_version_cc());
    } else if (strcmp(command, "stages") == 0 && count == 2) {
        say("stages %d", (int)sdk_stage_count_cc(handle_of(words[1])));
    } else if (strcmp(command, "nodes") == 0 && count == 5) {
        if (strtol(words[4], NULL, 0) > MAX_TENSORS) {
            fprintf(stderr, "c_host: at most %d records\n", MAX_TENSORS);
            exit(2);
        }
        run_nodes(words + 1);
    } else if (strcmp(command, "lasterror") == 0 && count == 2) {
        run_last_error(words[1]);
    } else if (strcmp(command, "version") == 0) {
        say("version %s", sdk_version_cc());
    } else if (strcmp(command, "delete") == 0 && count == 2) {
        say("delete %d", sdk_delete_cc(handle_of(words[1])));
    } else if (strcmp(command, "uninit") == 0) {
        say("uninit %d", sdk_uninit_cc());
    } else {
        fprintf(stderr, "c_host: bad line: %s\n", command);
        exit(2);
    }
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: c_host SCRIPT\n");
        return 2;
    }
    char* script = read_file(argv[1], NULL);
    for (char* line = script; line && *line;) {
        char* end = strchr(line, '\n');
        if (end) *end = '\0';
        run_line(line);
        line = end ? end + 1 : NULL;
    }
    free(script);
    return 0;
}
