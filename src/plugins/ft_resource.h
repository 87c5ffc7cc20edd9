// fastText text classification through the vexa plug-in library.
#pragma once

#include <string>
#include <vector>

#include "core/engine_base.h"

namespace orlith {

// Construction and creation are separate steps: the constructors are the base's own, and OnCreate
// can report failure through its return value, which a constructor cannot do.
class C_ft_resource : public C_engine_base {
public:
    using C_engine_base::C_engine_base;
    ~C_ft_resource() override;

    int32_t OnCreate(int32_t k, float threshold, int32_t predict_label, int32_t dump_label);
    int32_t OnProcess(PyObject** result, int32_t stage, int32_t input_count, PyObject** inputs) override;
    std::vector<std::string> get_labels() override;
};

}  // namespace orlith
