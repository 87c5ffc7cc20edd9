// What the two TensorFlow engines share: the import of the package into the named-object table,
// the member lookup that follows the API generation, and a scoped default graph.
#pragma once

#include <pybind11/pybind11.h>

#include "backends/framework_import.h"
#include "backends/object_table.h"
#include "core/engine_base.h"

namespace orlith {

// Which namespace an engine asks TensorFlow for its members.
enum class tf_api {
    current,  // the package's own namespace (the 2.x engine on any release, 1.x on 1.x)
    v1,       // the 1.x API: tensorflow.compat.v1 on a 2.x release, the package itself on 1.x
};

// The OnLoad steps both engines share: select the device, import "tensorflow", record its
// version, decide legacy_tf and fill the "tensorflow" / "tensorflow_base" entries. false after a
// logged failure (the messages carry step_name). Binding-layer errors propagate.
bool import_tensorflow(const char* step_name, int32_t device_id, std::string& framework_version,
                       version_pair version, named_object_table& table, bool& legacy_tf,
                       tf_api api);

// A TensorFlow member by name from the "tensorflow" entry: an attribute of the module with
// legacy_tf, else a key of its namespace dictionary. Null when missing; only the attribute form
// leaves an interpreter error pending (the callers print it with their own message).
pybind11::object tf_member(pybind11::handle tensorflow_entry, bool legacy_tf, const char* name);

// True when the 1.x engine runs on a 2.x release: eager execution is on there, and the 1.x API
// builds graphs only inside a graph entered as the default one.
inline bool tf_release_is_eager(const C_engine_base& engine) {
    return engine.get_version_major() >= 2;
}

// graph.as_default() entered for the lifetime of the object and left on every path, exceptions
// included. Leaving keeps an interpreter error that is pending at that moment.
class default_graph_scope {
public:
    explicit default_graph_scope(pybind11::handle graph);
    ~default_graph_scope();
    default_graph_scope(const default_graph_scope&) = delete;
    default_graph_scope& operator=(const default_graph_scope&) = delete;

    // false when entering failed; the interpreter error is then pending.
    bool entered() const { return static_cast<bool>(manager_); }

private:
    pybind11::object manager_;
};

}  // namespace orlith
