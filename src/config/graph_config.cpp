#include "config/graph_config.h"

#include "common/dtype.h"
#include "common/log.h"
#include "config/py_access.h"

namespace orlith {

// Free dimensions show as stored: {-1, 128} gives "(-1,128)".
std::string shape_text(const std::vector<int64_t>& shape) {
    std::string text = "(";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i) text += ",";
        text += std::to_string(shape[i]);
    }
    return text + ")";
}

int32_t Parse_graph_nodes(C_sub_graph& sub_graph, const py::tuple& nodes, bool is_input) {
    const size_t count = nodes.size();
    if (!is_input && count == 0) {
        log_error("Parse_graph_config graph input ,output config is not right\n");
        return -1;
    }
    auto& descriptors = is_input ? sub_graph.input : sub_graph.output;
    for (size_t j = 0; j < count; ++j) {
        // Owned: the node's own __str__ may drop the list that held it.
        const py::object entry = nodes[j];
        C_node_info node;
        node.name = as_text(entry["node"]);
        if (section_has(entry, "dtype")) {
            node.dtype_text = as_text(entry["dtype"]);
        } else if (section_has(entry, "data_type")) {
            node.dtype_text = as_text(entry["data_type"]);
        }
        node.dtype = Get_dtype_from_string(node.dtype_text.c_str(), &node.dtype_known);
        Get_dtype_format(node.dtype, node.format, node.dtype_name);
        if (section_has(entry, "shape")) {
            node.shape_given = true;
            for (py::handle dim : as_items(entry["shape"])) {
                node.shape.push_back(dim.is_none() ? -1 : int64_t(as_int32(dim)));
            }
        }
        log_info(is_input ? "input %d node %s , %s , shape: %s\n"
                          : "output %d node %s , %s , shape: %s\n",
                 int(j), node.name.c_str(), node.dtype_name.c_str(), shape_text(node.shape).c_str());
        descriptors.push_back(std::move(node));
    }
    (is_input ? sub_graph.input_slots : sub_graph.output_slots).resize(count);
    return 0;
}

int32_t Parse_graph_config(const py::dict& config, std::vector<C_sub_graph>& sub_graphs) {
    log_debug("%s...\n", "vexa_py::Parse_graph_config");
    if (!dict_has(config, "graph")) {
        log_error("%s config missing graph\n", "vexa_py::Parse_graph_config");
        return -1;
    }
    const py::tuple stages = as_items(config["graph"]);
    const size_t n = stages.size();
    sub_graphs.resize(n);
    log_info("parsing graph info...\n");
    for (size_t i = 0; i < n; ++i) {
        log_info("sub_graph %d:\n", int(i));
        const py::object item = stages[i];
        py::dict stage = PyDict_Check(item.ptr()) ? borrow<py::dict>(item) : py::dict(item);
        const py::tuple inputs = as_items(stage["input"]);
        const py::tuple outputs = as_items(stage["output"]);
        if (Parse_graph_nodes(sub_graphs[i], inputs, true) != 0) return -1;
        if (Parse_graph_nodes(sub_graphs[i], outputs, false) != 0) return -1;
    }
    return 0;
}

}  // namespace orlith
