// TensorRT models through the zorrin plug-in library.
#pragma once

#include "core/engine_base.h"

namespace orlith {

class C_trt_resource : public C_engine_base {
public:
    using C_engine_base::C_engine_base;
    ~C_trt_resource() override;

    int32_t OnCreate(int32_t enable_graph);
    int32_t OnProcess(PyObject** result, int32_t stage, int32_t input_count, PyObject** inputs) override;
};

}  // namespace orlith
