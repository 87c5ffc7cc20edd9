// Overwriting memory that held a secret (a key, an IV, a decrypted model) before it is released.
#pragma once

#include <cstddef>

namespace orlith {

// Zeroes size bytes at data in a way the compiler cannot drop as a dead store.
void secure_wipe(void* data, size_t size);

}  // namespace orlith
