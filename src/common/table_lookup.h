// Lookup in the library's constant tables: the first row whose key field equals a value.
#pragma once

#include <cstddef>

namespace orlith {

template <class Row, size_t N, class Key>
constexpr const Row* find_row(const Row (&table)[N], Key Row::*field, Key key) {
    for (const Row& row : table) {
        if (row.*field == key) return &row;
    }
    return nullptr;
}

}  // namespace orlith
