/* A C host of orlith: one engine from a configuration file, one stage on raw buffers. */
#include <stdio.h>
#include <stdlib.h>

#include "orlith.h"

static char* read_text(const char* path) {
    FILE* file = fopen(path, "rb");
    if (!file) return NULL;
    fseek(file, 0, SEEK_END);
    long size = ftell(file);
    rewind(file);
    char* text = malloc((size_t)size + 1);
    size_t got = text ? fread(text, 1, (size_t)size, file) : 0;
    fclose(file);
    if (!text) return NULL;
    text[got] = 0;
    return text;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s CONFIG\n", argv[0]);
        return 2;
    }
    char* config = read_text(argv[1]);
    if (!config) {
        perror(argv[1]);
        return 2;
    }
    if (sdk_init_cc() != 0) return 1; /* this thread now holds the interpreter lock */
    int64_t handle = sdk_new_cc(config);
    free(config);
    if (handle <= 0) return 1;

    float a[6] = {1, 2, 3, 4, 5, 6}, b[6] = {0.5f, 0.5f, 0.5f, 10, 20, 30}, c[6] = {0};
    void* inputs[] = {a, b};
    void* outputs[] = {c};
    int32_t status = sdk_process_cc(handle, 0, 2, inputs, outputs); /* stage 0, a batch of 2 */
    printf("status %d, c =", status);
    for (int i = 0; i < 6; ++i) printf(" %g", c[i]);
    printf("\n");
    int same = status == 0;
    for (int i = 0; i < 6; ++i) same = same && c[i] == a[i] + b[i];
    printf("verdict: %s\n", same ? "c = a + b" : "MISMATCH");
    sdk_delete_cc(handle);
    sdk_uninit_cc();
    return same ? 0 : 1;
}
