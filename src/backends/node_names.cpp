/*
 * Compares the node names configured for each stage with the lists a model offers, and turns
 * Python collections into such lists. warn_missing_nodes hands each known side of a stage to
 * warn_side, which logs the misses. The two converters call into Python, so they need the
 * interpreter lock and let its errors out as exceptions.
 */
#include "backends/node_names.h"

#include <algorithm>

#include "common/log.h"
#include "common/py_ref.h"

namespace orlith {

namespace py = pybind11;

namespace {

std::string joined(const std::vector<std::string>& names) {
    if (names.empty()) return "(none)";
    std::string text;
    for (const std::string& name : names) {
        if (!text.empty()) text += ", ";
        text += name;
    }
    return text;
}

void warn_side(const char* owner, int stage, const char* side,
               const std::vector<C_node_info>& nodes, const std::vector<std::string>& known) {
    std::string offered;
    for (const C_node_info& node : nodes) {
        if (std::find(known.begin(), known.end(), node.name) != known.end()) continue;
        // Joined at the first miss and reused for later ones, so a stage whose names all match
        // builds no text.
        if (offered.empty()) offered = joined(known);
        log_warn("%s stage %d %s %s is not in the model, whose %ss are: %s\n", owner, stage, side,
                 node.name.c_str(), side, offered.c_str());
    }
}

}  // namespace

void warn_missing_nodes(const char* owner, const std::vector<C_sub_graph>& stages,
                        const model_node_names& model) {
    for (size_t s = 0; s < stages.size(); ++s) {
        // An unknown side has an empty list; checking it would report every configured node as
        // missing.
        if (model.inputs_known) warn_side(owner, int(s), "input", stages[s].input, model.inputs);
        if (model.outputs_known)
            warn_side(owner, int(s), "output", stages[s].output, model.outputs);
    }
}

std::vector<std::string> names_of_items(py::handle items) {
    std::vector<std::string> names;
    for (py::handle item : items) names.push_back(py::str(item.attr("name")));
    return names;
}

std::vector<std::string> keys_of(py::handle dictionary) {
    std::vector<std::string> keys;
    for (auto entry : borrow<py::dict>(dictionary)) keys.push_back(py::str(entry.first));
    std::sort(keys.begin(), keys.end());
    return keys;
}

}  // namespace orlith
