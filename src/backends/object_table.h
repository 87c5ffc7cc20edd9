// The named-object table of the interpreter-hosted engines: framework module, its namespace and
// cached functions, found by name.
#pragma once

#include <pybind11/pybind11.h>

#include <map>
#include <string>

namespace orlith {

class named_object_table {
public:
    // Inserting under a present key keeps the old value and drops the new one. A null value is
    // stored too (the completion check reports it).
    void insert(const std::string& key, pybind11::object value) { entries_.emplace(key, std::move(value)); }

    // Borrowed from the table; null when absent (or stored null).
    pybind11::handle find_object(const char* key) const {
        auto found = entries_.find(key);
        return found == entries_.end() ? pybind11::handle() : pybind11::handle(found->second);
    }
    bool contains(const char* key) const { return entries_.count(key) != 0; }

    // True when every value is non-null.
    bool complete() const {
        for (const auto& entry : entries_) {
            if (!entry.second) return false;
        }
        return true;
    }

    // Releases every value once; process-wide objects are held by the table as extra references,
    // so they survive.
    void clear() { entries_.clear(); }

private:
    std::map<std::string, pybind11::object> entries_;
};

}  // namespace orlith
