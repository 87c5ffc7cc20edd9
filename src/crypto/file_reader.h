// Whole-file reading of model files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace orlith {

// Reads the whole file into memory that buffer_for_size hands out once the size is known (it may
// return null only for size 0). Returns the size, or -1 after an Error line: the file cannot be
// opened, is a directory, is 2 GiB or larger, or cannot be read completely.
int32_t readfile_into(const std::string& path, const std::function<char*(size_t)>& buffer_for_size);

// Reads the whole file into content; result as readfile_into.
int32_t readfile(const std::string& path, std::string& content);

}  // namespace orlith
