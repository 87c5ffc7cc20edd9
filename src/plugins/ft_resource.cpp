/*
 * The fastText engine for a build without it: OnCreate logs one Error line and fails, OnProcess
 * fails silently, get_labels is empty.
 */
#include "plugins/ft_resource.h"

#include "common/log.h"

namespace orlith {

C_ft_resource::~C_ft_resource() = default;

int32_t C_ft_resource::OnCreate(int32_t, float, int32_t, int32_t) {
    log_error("%s fastText engine not built\n", "C_ft_resource::OnCreate");
    return -1;
}

int32_t C_ft_resource::OnProcess(PyObject**, int32_t, int32_t, PyObject**) { return -1; }

std::vector<std::string> C_ft_resource::get_labels() { return {}; }

}  // namespace orlith
