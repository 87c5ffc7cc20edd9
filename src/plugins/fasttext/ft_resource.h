// fastText text classification through the vexa plug-in library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/engine_base.h"
#include "plugins/plugin_abi.h"

namespace orlith {

class C_ft_resource : public C_engine_base {
public:
    using C_engine_base::C_engine_base;
    ~C_ft_resource() override;

    int32_t OnCreate(int32_t k, float threshold, int32_t predict_label, int32_t dump_label);
    std::vector<std::string> get_labels() override;

protected:
    int32_t OnProcess(PyObject** result, int32_t stage, int32_t input_count,
                      PyObject* const* inputs) override;
    const char* process_name() const override { return "C_ft_resource::OnProcess"; }
    bool check_input_count(const C_sub_graph& graph, int32_t input_count) const override;

private:
    // Results of a batch without texts, built without asking the plug-in.
    pybind11::object empty_outputs(const C_sub_graph& graph) const;
    // The results, or null after an Error line.
    pybind11::object label_outputs(const C_sub_graph& graph, int32_t batch);
    // The label rows the plug-in gave for an output, in either interface version; false when
    // they are not one row per text.
    bool label_rows(size_t output, int32_t batch,
                    std::vector<plugin_abi::ft_label_row>& rows) const;
    // Copies the label texts of a version-2 plug-in. 0, or -1 after an Error line.
    int32_t take_labels(const plugin_abi::ft_text_list& labels);
    pybind11::object vector_outputs(const C_sub_graph& graph, int32_t batch) const;
    // Once the results are built: hands back what a large batch grew, here and in the plug-in.
    void release_workspace();

    void* plugin_handle_ = nullptr;
    std::vector<void*> input_pointers_;
    std::vector<const char*> text_pointers_;  // the batch's texts, owned by the interpreter
    std::vector<void*> output_pointers_;
    std::vector<int32_t> output_sizes_;
    int32_t k_ = 1;
    float threshold_ = 0.0f;
    int32_t predict_label_ = 0;
    int32_t dump_label_ = 1;
    int32_t vector_dim_ = 512;
    std::vector<std::string> labels_;
    std::vector<plugin_abi::ft_label_row> rows_;  // scratch of label_outputs
};

}  // namespace orlith
