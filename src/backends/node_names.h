// Configured node names checked against the names a model lists, at the end of engine creation.
// A framework refuses an unknown name only at the first call, with its own traceback; the Warn
// lines say at creation which configured node is wrong and what the model offers instead.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "config/records.h"

namespace orlith {

// The names of a model's inputs and outputs as its framework lists them. A side that the
// framework cannot list stays unknown and is not checked.
struct model_node_names {
    bool inputs_known = false;
    std::vector<std::string> inputs;
    bool outputs_known = false;
    std::vector<std::string> outputs;
};

// One Warn line for every configured input or output node the model lacks, naming its stage and
// the model's names on that side. Logs only: the creation's result does not depend on it.
void warn_missing_nodes(const char* owner, const std::vector<C_sub_graph>& stages,
                        const model_node_names& model);

// The "name" attribute of every item (ONNX Runtime's node descriptions).
std::vector<std::string> names_of_items(pybind11::handle items);

// The keys of a dictionary, as texts in sorted order (a signature's keys come in no fixed order).
std::vector<std::string> keys_of(pybind11::handle dictionary);

}  // namespace orlith
