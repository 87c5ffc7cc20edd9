#include "backends/tensorflow/tf_v2_resource.h"

#include "common/log.h"

namespace orlith {

C_tf_v2_resource::~C_tf_v2_resource() = default;

bool C_tf_v2_resource::OnLoad(pybind11::handle) { return true; }

int32_t C_tf_v2_resource::OnCreate(int32_t, int32_t, std::vector<std::string>&, std::string&) {
    log_error("%s TensorFlow 2.x engine not built\n", "C_tf_v2_resource::OnCreate");
    return -1;
}

int32_t C_tf_v2_resource::OnProcess(PyObject**, int32_t, int32_t, PyObject**) { return -1; }

PyObject* C_tf_v2_resource::find_object(const char*) { return nullptr; }

}  // namespace orlith
