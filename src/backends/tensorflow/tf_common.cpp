#include "backends/tensorflow/tf_common.h"

#include "backends/framework_import.h"
#include "common/log.h"
#include "common/py_ref.h"

namespace orlith {

namespace py = pybind11;

namespace {

// The module that holds the 1.x API on a 2.x release. Read through attributes: TensorFlow builds
// tensorflow.compat.v1 lazily and does not list it in sys.modules under that name.
py::object compat_v1_of(py::handle tensorflow) {
    py::object compat = steal(PyObject_GetAttrString(tensorflow.ptr(), "compat"));
    if (!compat) return compat;
    return steal(PyObject_GetAttrString(compat.ptr(), "v1"));
}

}  // namespace

bool import_tensorflow(const char* step_name, int32_t device_id, std::string& framework_version,
                       version_pair version, named_object_table& table, bool& legacy_tf,
                       tf_api api) {
    select_device(device_id);
    py::object module = import_or_null("tensorflow");
    if (!module) {
        log_error("%s load tensorflow failed\n", step_name);
        print_pending_error();
        return false;
    }
    ParseEngineVersion(module, framework_version, version);
    if (version.major == 1 && version.minor < 15) legacy_tf = true;
    if (legacy_tf) {
        table.insert("tensorflow", module);
        return true;
    }
    // On a 2.x release the 1.x engine speaks to tensorflow.compat.v1: the same names as the 1.x
    // package, without switching eager execution off for the whole process.
    py::object api_module = module;
    if (api == tf_api::v1 && version.major >= 2) api_module = compat_v1_of(module);
    py::handle names;
    if (api_module) {
        if (PyModule_Check(api_module.ptr())) {
            names = PyModule_GetDict(api_module.ptr());
        } else {
            PyErr_SetString(PyExc_TypeError, "tensorflow.compat.v1 is not a module");
        }
    }
    if (!names) {
        print_pending_error();
        log_error("%s load tf failed!!\n", step_name);
        return false;
    }
    table.insert("tensorflow_base", api_module);
    table.insert("tensorflow", borrow(names));
    return true;
}

py::object tf_member(py::handle tensorflow_entry, bool legacy_tf, const char* name) {
    if (!tensorflow_entry) return py::object();
    if (legacy_tf) return steal(PyObject_GetAttrString(tensorflow_entry.ptr(), name));
    if (!PyDict_Check(tensorflow_entry.ptr())) return py::object();
    return borrow(PyDict_GetItemString(tensorflow_entry.ptr(), name));
}

default_graph_scope::default_graph_scope(py::handle graph) {
    py::object manager = steal(PyObject_CallMethod(graph.ptr(), "as_default", nullptr));
    if (!manager) return;
    py::object entered = steal(PyObject_CallMethod(manager.ptr(), "__enter__", nullptr));
    // Kept only once __enter__ has succeeded, so the destructor never calls __exit__ on a context
    // that was not entered.
    if (entered) manager_ = std::move(manager);
}

default_graph_scope::~default_graph_scope() {
    if (!manager_) return;
    const py::error_scope pending;  // set aside for the exit, restored after it
    if (!steal(PyObject_CallMethod(manager_.ptr(), "__exit__", "OOO", Py_None, Py_None, Py_None)))
        PyErr_Clear();
}

}  // namespace orlith
