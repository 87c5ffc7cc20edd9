#include "backends/tensorflow/tf_v1_resource.h"

#include "common/log.h"

namespace orlith {

C_tf_v1_resource::~C_tf_v1_resource() = default;

bool C_tf_v1_resource::OnLoad() { return true; }

int32_t C_tf_v1_resource::OnCreate(int32_t, int32_t, pybind11::handle, int32_t, int32_t,
                                   std::vector<std::string>&, std::string&) {
    log_error("%s TensorFlow 1.x engine not built\n", "C_tf_v1_resource::OnCreate");
    return -1;
}

int32_t C_tf_v1_resource::OnProcess(PyObject**, int32_t, int32_t, PyObject**) { return -1; }

PyObject* C_tf_v1_resource::find_object(const char*) { return nullptr; }

}  // namespace orlith
