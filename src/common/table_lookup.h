// Lookup in the library's constant tables: the first row whose key field equals a value.
#pragma once

#include <cstddef>

namespace orlith {

// The index of that row; N when none has it. Constant expressions test the index, not the row's
// address: with the sanitizers on, GCC no longer folds a comparison of a table's address to null.
template <class Row, size_t N, class Key>
constexpr size_t find_row_index(const Row (&table)[N], Key Row::*field, Key key) {
    for (size_t i = 0; i < N; ++i) {
        if (table[i].*field == key) return i;
    }
    return N;
}

template <class Row, size_t N, class Key>
constexpr const Row* find_row(const Row (&table)[N], Key Row::*field, Key key) {
    const size_t i = find_row_index(table, field, key);
    return i < N ? &table[i] : nullptr;
}

}  // namespace orlith
