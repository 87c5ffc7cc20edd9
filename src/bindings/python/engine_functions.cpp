#include "bindings/python/engine_functions.h"

#include <pybind11/numpy.h>
#include <structmember.h>

#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/py_ref.h"
#include "config/py_access.h"
#include "core/engine_call.h"
#include "core/engine_registry.h"

namespace orlith {

namespace py = pybind11;

namespace {

constexpr const char* kRunName = "Engine.run";

// Node names become dictionary keys of every call: interned, their hashes are computed once.
py::str interned(const std::string& text) {
    py::str made =
        steal<py::str>(PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "replace"));
    if (!made) throw py::error_already_set();
    // Replaces the reference it is given by one to the interned text.
    PyUnicode_InternInPlace(&made.ptr());
    return made;
}

engine_ref live_engine(const char* caller, const py::object& handle_object) {
    engine_ref engine = engine_of(caller, as_int64(handle_object));
    if (!engine) throw py::value_error(last_error_of_this_thread());
    return engine;
}

// (name, type name, shape) of each node: the shape a tuple with None for a free dimension, or
// None when the configuration gives none.
py::list described(const std::vector<C_node_info>& nodes) {
    py::list list;
    for (const C_node_info& node : nodes) {
        py::object shape = py::none();
        if (node.shape_given) {
            py::tuple dims(node.shape.size());
            for (size_t d = 0; d < node.shape.size(); ++d) {
                dims[d] = node.shape[d] < 0 ? py::object(py::none()) : py::int_(node.shape[d]);
            }
            shape = dims;
        }
        list.append(py::make_tuple(interned(node.name), py::str(node.dtype_name), shape));
    }
    return list;
}

py::list sdk_stage_nodes(const py::object& handle) {
    const engine_ref engine = live_engine("vexa_py::sdk_stage_nodes", handle);
    py::list stages;
    for (const configured_stage& stage : engine->get_configured_stages()) {
        stages.append(py::make_tuple(described(stage.input), described(stage.output)));
    }
    return stages;
}

// A Python text of UTF-8 bytes that may have been cut anywhere.
py::str text_of(const std::string& bytes) {
    py::str text =
        steal<py::str>(PyUnicode_DecodeUTF8(bytes.data(), Py_ssize_t(bytes.size()), "replace"));
    if (!text) throw py::error_already_set();
    return text;
}

py::str sdk_last_error() { return text_of(last_error_of_this_thread()); }

// ---- the run call ------------------------------------------------------------------------------

struct stage_names {
    py::tuple inputs;  // interned, in configured order
    py::tuple outputs;
};

struct runner_state {
    // Weak: a deleted engine is gone for the runner too, which then refuses to run.
    std::weak_ptr<C_engine_base> engine;
    std::vector<stage_names> stages;
    py::object error_type;  // called with (reason, status) to make the raised exception
};

struct runner_object {
    PyObject_HEAD vectorcallfunc vectorcall;
    runner_state* state;
};

// Raises the error type with the reason and the status (None for a refusal before any run):
// null, with the error set.
py::object fail(const runner_state& state, const std::string& reason, int32_t status = 0) {
    py::object error =
        state.error_type(text_of(reason), status ? py::object(py::int_(status)) : py::none());
    PyErr_SetObject(py::type::handle_of(error).ptr(), error.ptr());
    return py::object();
}

// "'a', 'b'": names as Python shows them.
std::string quoted(const std::vector<py::handle>& names) {
    std::string text;
    for (py::handle name : names) {
        if (!text.empty()) text += ", ";
        text += py::repr(name).cast<std::string>();
    }
    return text;
}

std::vector<py::handle> items_of(const py::tuple& names) {
    return std::vector<py::handle>(names.begin(), names.end());
}

// The named inputs the dictionary lacks, or holds beyond the stage's, as the reason of a refusal.
std::string names_refused(int32_t stage, const py::tuple& names, py::handle given) {
    std::vector<py::handle> missing, unknown;
    for (py::handle name : names) {
        if (!PyDict_Contains(given.ptr(), name.ptr())) missing.push_back(name);
    }
    for (const auto& entry : borrow<py::dict>(given)) {
        if (!PySequence_Contains(names.ptr(), entry.first.ptr())) unknown.push_back(entry.first);
    }
    std::string reason = "stage " + std::to_string(stage);
    if (!missing.empty()) reason += " misses its inputs " + quoted(missing);
    if (!missing.empty() && !unknown.empty()) reason += " and";
    if (!unknown.empty()) reason += " has no inputs named " + quoted(unknown);
    return reason + "; its inputs are " + quoted(items_of(names));
}

int32_t stage_argument(py::handle value) {
    if (!PyIndex_Check(value.ptr()) || PyBool_Check(value.ptr())) {
        throw py::type_error(std::string("stage must be an int, not ") +
                             Py_TYPE(value.ptr())->tp_name);
    }
    return as_int32(value);
}

// A result item as the caller reads it: arrays as they are, framework tensors as arrays.
py::object as_output(py::handle item) {
    if (py::array::check_(item)) return borrow(item);
    if (py::hasattr(item, "numpy")) return item.attr("numpy")();
    return borrow(item);
}

py::object run(const runner_state& state, PyObject* const* args, Py_ssize_t nargs,
               py::handle kwnames) {
    py::handle inputs = nargs > 0 ? args[0] : nullptr;
    py::handle stage_object = nargs > 1 ? args[1] : nullptr;
    if (nargs > 2) throw py::type_error("run() takes the inputs and the stage");
    const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames.ptr()) : 0;
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        const py::handle name = PyTuple_GET_ITEM(kwnames.ptr(), k);
        py::handle* slot = nullptr;
        if (PyUnicode_CompareWithASCIIString(name.ptr(), "stage") == 0) {
            slot = &stage_object;
        } else if (PyUnicode_CompareWithASCIIString(name.ptr(), "inputs") == 0) {
            slot = &inputs;
        } else {
            throw py::type_error("run() got an unexpected keyword argument " +
                                 py::repr(name).cast<std::string>());
        }
        if (*slot) {
            throw py::type_error("run() got the argument " + py::repr(name).cast<std::string>() +
                                 " twice");
        }
        *slot = args[nargs + k];
    }
    if (!inputs) throw py::type_error("run() misses its inputs");
    const int32_t stage = stage_object ? stage_argument(stage_object) : 0;

    const engine_ref engine = state.engine.lock();
    if (!engine) return fail(state, "the engine is closed");
    if (stage < 0 || size_t(stage) >= state.stages.size()) {
        return fail(state, "bad stage " + std::to_string(stage) + " , the engine has " +
                               std::to_string(state.stages.size()) + " stages");
    }
    const stage_names& names = state.stages[size_t(stage)];

    // A dictionary (or any mapping) by name, a list or tuple (or any sequence) in stage order.
    py::object converted;
    bool named = PyDict_Check(inputs.ptr());
    if (!named && !PyList_Check(inputs.ptr()) && !PyTuple_Check(inputs.ptr())) {
        if (py::array::check_(inputs) || PyUnicode_Check(inputs.ptr()) ||
            PyBytes_Check(inputs.ptr())) {
            throw py::type_error(std::string("inputs must be a dict of name to array or a list "
                                             "of arrays, not a single ") +
                                 Py_TYPE(inputs.ptr())->tp_name);
        }
        if (PyMapping_Check(inputs.ptr()) && PyObject_HasAttrString(inputs.ptr(), "keys")) {
            converted = steal(PyDict_New());
            if (!converted || PyDict_Merge(converted.ptr(), inputs.ptr(), 1) < 0) {
                throw py::error_already_set();
            }
            named = true;
        } else {
            converted = steal(PySequence_Tuple(inputs.ptr()));
            if (!converted) throw py::error_already_set();
        }
        inputs = converted;
    }
    const size_t count = named ? size_t(PyTuple_GET_SIZE(names.inputs.ptr()))
                               : size_t(PySequence_Fast_GET_SIZE(inputs.ptr()));
    // Each input held by us while the framework runs: Python code of the run could otherwise drop
    // them from the caller's dictionary or list underneath.
    owned_array held(count);
    if (named) {
        for (size_t i = 0; i < count; ++i) {
            const py::handle item =
                PyDict_GetItemWithError(inputs.ptr(), PyTuple_GET_ITEM(names.inputs.ptr(), i));
            if (!item) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return fail(state, names_refused(stage, names.inputs, inputs));
            }
            held.push_back(item);
        }
        if (size_t(PyDict_GET_SIZE(inputs.ptr())) != count) {
            return fail(state, names_refused(stage, names.inputs, inputs));
        }
    } else {
        PyObject** items = PySequence_Fast_ITEMS(inputs.ptr());
        for (size_t i = 0; i < count; ++i) held.push_back(items[i]);
    }
    if (count > size_t(INT32_MAX)) return fail(state, "too many inputs");

    engine_call call(*engine, kRunName);
    if (!call.entered()) return fail(state, last_error_of_this_thread());
    const uint64_t& errors = error_lines_of_this_thread();
    const uint64_t errors_before = errors;
    py::object result;
    const int32_t status = call.run(stage, int32_t(count), held.data(), result);
    if (status != 0) {
        return fail(state,
                    errors != errors_before ? last_error_of_this_thread()
                                            : "stage " + std::to_string(stage) +
                                                  " failed with status " + std::to_string(status),
                    status);
    }

    const py::handle raw = result;
    const bool is_list = PyList_Check(raw.ptr());
    const Py_ssize_t given = is_list                    ? PyList_GET_SIZE(raw.ptr())
                             : PyTuple_Check(raw.ptr()) ? PyTuple_GET_SIZE(raw.ptr())
                                                        : -1;
    const Py_ssize_t m = PyTuple_GET_SIZE(names.outputs.ptr());
    if (given != m) {
        return fail(state,
                    "stage " + std::to_string(stage) + " gave " +
                        (given < 0 ? std::string("no list of outputs")
                                   : std::to_string(given) + " outputs") +
                        " , its configuration names " + std::to_string(m),
                    -3);
    }
    PyObject** items = is_list ? PySequence_Fast_ITEMS(raw.ptr()) : &PyTuple_GET_ITEM(raw.ptr(), 0);
    if (named) {
        py::dict outputs;
        for (Py_ssize_t i = 0; i < m; ++i) {
            if (PyDict_SetItem(outputs.ptr(), PyTuple_GET_ITEM(names.outputs.ptr(), i),
                               as_output(items[i]).ptr()) < 0) {
                throw py::error_already_set();
            }
        }
        return std::move(outputs);
    }
    bool as_given = PyList_CheckExact(raw.ptr());
    for (Py_ssize_t i = 0; i < m && as_given; ++i) as_given = py::array::check_(items[i]);
    if (as_given) return result;
    py::list outputs(m);
    for (Py_ssize_t i = 0; i < m; ++i) outputs[size_t(i)] = as_output(items[i]);
    return std::move(outputs);
}

PyObject* run_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    try {
        return hand_over(run(*reinterpret_cast<runner_object*>(self)->state, args,
                             PyVectorcall_NARGS(nargsf), kwnames));
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (const py::builtin_exception& error) {
        error.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return nullptr;
}

void runner_dealloc(PyObject* self) {
    // Instances of a heap type hold a reference to it: given back once the instance is freed.
    const py::object type = steal(py::type::handle_of(self).ptr());
    delete reinterpret_cast<runner_object*>(self)->state;
    reinterpret_cast<PyTypeObject*>(type.ptr())->tp_free(self);
}

constexpr const char* kRunnerDoc = R"doc(run(inputs, stage=0)
--

Runs one stage of the engine: inputs is a dict of node name to array (every input of the stage,
no other name), and gives a dict of output name to array; or a list of arrays in the stage's
order, and gives a list. Raises the engine's error type with the reason.)doc";

// Made once per process, by the module's initialisation; instances come from sdk_runner only.
PyTypeObject* runner_type() {
    static PyTypeObject* type = [] {
        static PyMemberDef members[] = {
            {"__vectorcalloffset__", T_PYSSIZET, Py_ssize_t(offsetof(runner_object, vectorcall)),
             READONLY, nullptr},
            {nullptr, 0, 0, 0, nullptr}};
        static PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(&runner_dealloc)},
                                      {Py_tp_call, reinterpret_cast<void*>(&PyVectorcall_Call)},
                                      {Py_tp_members, members},
                                      {Py_tp_doc, const_cast<char*>(kRunnerDoc)},
                                      {0, nullptr}};
        static PyType_Spec runner_type = {
            "orlith.StageRunner", int(sizeof(runner_object)), 0,
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_DISALLOW_INSTANTIATION,
            slots};
        py::object made = steal(PyType_FromSpec(&runner_type));
        if (!made) throw py::error_already_set();
        return reinterpret_cast<PyTypeObject*>(hand_over(std::move(made)));  // kept for the process
    }();
    return type;
}

py::object sdk_runner(const py::object& handle, const py::object& error_type) {
    const engine_ref engine = live_engine("vexa_py::sdk_runner", handle);
    auto state = std::make_unique<runner_state>();
    state->engine = engine;
    state->error_type = error_type;
    for (const configured_stage& stage : engine->get_configured_stages()) {
        stage_names names{py::tuple(stage.input.size()), py::tuple(stage.output.size())};
        for (size_t i = 0; i < stage.input.size(); ++i)
            names.inputs[i] = interned(stage.input[i].name);
        for (size_t i = 0; i < stage.output.size(); ++i) {
            names.outputs[i] = interned(stage.output[i].name);
        }
        state->stages.push_back(std::move(names));
    }
    py::object runner =
        steal(reinterpret_cast<PyObject*>(PyObject_New(runner_object, runner_type())));
    if (!runner) throw py::error_already_set();
    auto* fields = reinterpret_cast<runner_object*>(runner.ptr());
    fields->vectorcall = run_vectorcall;
    fields->state = state.release();
    return runner;
}

constexpr const char* kStageNodesDoc = R"doc(The stages of an engine, as configured.

Returns a list with one (inputs, outputs) pair per stage, each a list of (name, type name, shape)
per node in configured order: the type name canonical ("float32", "int64", ..., "str"), the
shape a tuple with None for a free dimension, or None when the configuration gives no shape.
Raises ValueError, with the Error line, for a handle that is not alive.)doc";

constexpr const char* kLastErrorDoc = R"doc(The calling thread's last Error line.

Returns it without its prefix and line end; '' when the thread has reported none.)doc";

constexpr const char* kRunnerFunctionDoc =
    R"doc(A run call over an engine, as orlith_tools.Engine.run.

Returns a StageRunner: run(inputs, stage=0) takes a dict of node name to array (every input of
the stage and no other name) and gives a dict of output name to array, or takes a list of arrays
in the stage's order and gives a list. A failure raises error_type(reason, status), status None
for a call refused before the engine ran; the runner of a deleted engine refuses every call.
Raises ValueError, with the Error line, for a handle that is not alive.)doc";

}  // namespace

void add_engine_functions(py::module_& m) {
    m.add_object("StageRunner", py::handle(reinterpret_cast<PyObject*>(runner_type())));
    m.def("sdk_stage_nodes", &sdk_stage_nodes, py::arg("handle"), py::pos_only(), kStageNodesDoc);
    m.def("sdk_last_error", &sdk_last_error, kLastErrorDoc);
    m.def("sdk_runner", &sdk_runner, py::arg("handle"), py::arg("error_type"), py::pos_only(),
          kRunnerFunctionDoc);
}

}  // namespace orlith
