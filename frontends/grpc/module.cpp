// The Python face of the native gRPC front end (orlith_tools/serving/_grpc_front): a server
// started with the serving process's settings and two callables of the Python binding, and the
// table of models it serves natively, which Python keeps current.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "front_server.h"

namespace py = pybind11;
using namespace orlith_grpc;

namespace {

// Reads Python tuples, so the caller must hold the interpreter lock. The order given is kept,
// because wanted_outputs answers with positions in the stage's list of outputs.
std::vector<TensorInfo> tensors_of(const py::handle& described) {
    std::vector<TensorInfo> tensors;
    for (const auto& item : described) {
        auto fields = item.cast<py::tuple>();
        TensorInfo info;
        info.name = fields[0].cast<std::string>();
        info.datatype = fields[1].cast<std::string>();
        // A shape of None leaves the field unset, and check_shape then accepts any shape of
        // non-negative dimensions. A negative dimension in a given shape matches any size in its
        // place, so [-1, 3] admits [5, 3].
        if (!fields[2].is_none()) info.shape = fields[2].cast<std::vector<int64_t>>();
        // The codec computes byte counts from element_size, which is zero for a datatype it does
        // not list. The throw reaches Python as a ValueError before the server's table is touched,
        // so a model already served under this name stays in place.
        if (!is_numeric(info.datatype)) {
            throw py::value_error("tensor " + info.name + ": " + info.datatype +
                                  " is not served natively");
        }
        tensors.push_back(std::move(info));
    }
    return tensors;
}

// model: {"handles": [...], "stages": [{"inputs": [(name, datatype, shape or None)],
// "outputs": [...]}], "max_batch_size", "max_queue_delay_us", "max_queue"}; None to forward the
// model's calls again.
void set_model(FrontServer& server, const std::string& name, const py::object& model_given) {
    // Stays null for None, which FrontServer::set_model takes as the order to forward.
    std::shared_ptr<NativeModel> model;
    if (!model_given.is_none()) {
        auto described = model_given.cast<py::dict>();
        std::vector<StageInfo> stages;
        for (const auto& stage : described["stages"]) {
            auto fields = stage.cast<py::dict>();
            stages.push_back(StageInfo{tensors_of(fields["inputs"]), tensors_of(fields["outputs"])});
        }
        ModelOptions options;
        options.max_batch_size = described["max_batch_size"].cast<int64_t>();
        options.max_queue_delay_us = described["max_queue_delay_us"].cast<int64_t>();
        options.max_queue = described["max_queue"].cast<int64_t>();
        auto handles = described["handles"].cast<std::vector<int64_t>>();
        // The statistics belong to the server and are looked up by name, so the counts of a model
        // loaded again go on from where they stood.
        model = std::make_shared<NativeModel>(name, std::move(handles), std::move(stages), options,
                                              server.api(), server.statistics_of(name));
    }
    // Python objects may not be touched past this line, so all parsing comes before it. Keeping
    // the lock could block for good: a queued request that fails needs it to report to Python,
    // while this thread would be waiting for that request.
    py::gil_scoped_release release;  // the model replaced runs what it has queued
    server.set_model(name, std::move(model));
}

}  // namespace

PYBIND11_MODULE(_grpc_front, module) {
    module.doc() = "The native gRPC front end of orlith serve";
    // stop gives up the interpreter lock for its whole wait, since forwarded calls need it to be
    // answered. set_model needs the lock to parse and drops it by itself afterwards, and snapshot
    // keeps it because it builds a dict.
    py::class_<FrontServer>(module, "Server")
        .def(py::init([](const std::string& library_path, const std::string& address,
                         int64_t max_request_bytes, int64_t max_concurrent_calls,
                         int64_t memory_bytes, bool shared_port, const py::object& tls,
                         std::vector<double> duration_bounds, std::vector<double> batch_bounds,
                         py::object forward, py::object failed) {
                 ServerSettings settings;
                 settings.library_path = library_path;
                 settings.address = address;
                 settings.max_request_bytes = max_request_bytes;
                 settings.max_concurrent_calls = max_concurrent_calls;
                 settings.memory_bytes = memory_bytes;
                 settings.shared_port = shared_port;
                 // Both halves must be bytes objects. They are copied into strings, so the
                 // settings hold no reference to Python memory.
                 if (!tls.is_none()) {
                     auto pair = tls.cast<std::pair<py::bytes, py::bytes>>();
                     settings.tls = std::make_pair(std::string(pair.first),
                                                   std::string(pair.second));
                 }
                 settings.duration_bounds = std::move(duration_bounds);
                 settings.batch_bounds = std::move(batch_bounds);
                 return std::make_unique<FrontServer>(std::move(settings), std::move(forward),
                                                      std::move(failed));
             }),
             py::arg("library_path"), py::arg("address"), py::arg("max_request_bytes"),
             py::arg("max_concurrent_calls"), py::arg("memory_bytes"), py::arg("shared_port"),
             py::arg("tls"), py::arg("duration_bounds"), py::arg("batch_bounds"),
             py::arg("forward"), py::arg("failed"))
        .def_property_readonly("port", &FrontServer::port)
        .def("set_model", &set_model, py::arg("name"), py::arg("model"))
        .def("stop", &FrontServer::stop, py::arg("grace"),
             py::call_guard<py::gil_scoped_release>())
        .def("snapshot", &FrontServer::snapshot);
}
