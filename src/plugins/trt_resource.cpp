/*
 * Makes creating a TensorRT engine fail with an Error line and -1, while processing returns -1
 * silently.
 */
#include "plugins/trt_resource.h"

#include "common/log.h"

namespace orlith {

C_trt_resource::~C_trt_resource() = default;

int32_t C_trt_resource::OnCreate(int32_t) {
    log_error("%s TensorRT engine not built\n", "C_trt_resource::OnCreate");
    return -1;
}

int32_t C_trt_resource::OnProcess(PyObject**, int32_t, int32_t, PyObject**) { return -1; }

}  // namespace orlith
