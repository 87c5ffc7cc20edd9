// The "graph" section: the stages and their tensors.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "config/records.h"

namespace orlith {

// 0 accepted, -1 refused (logged). Interpreter and conversion errors propagate as exceptions.
int32_t Parse_graph_config(const pybind11::dict& config, std::vector<C_sub_graph>& sub_graphs);

// Reads one node list into the stage; -1 for an empty output list.
int32_t Parse_graph_nodes(C_sub_graph& sub_graph, const pybind11::tuple& nodes, bool is_input);

// "(d0,d1,...)", "()" for no dimensions: the shape as the log shows it.
std::string shape_text(const std::vector<int64_t>& shape);

}  // namespace orlith
