// Whole-file reading of model files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace orlith {

// An open model file: its descriptor, closed with the object, and its size when it was opened.
class model_file {
public:
    model_file() = default;
    ~model_file() { close(); }
    model_file(model_file&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }
    model_file& operator=(model_file&& other) noexcept;
    model_file(const model_file&) = delete;
    model_file& operator=(const model_file&) = delete;

    int fd() const { return fd_; }
    size_t size() const { return size_; }
    bool is_open() const { return fd_ >= 0; }
    void close();

private:
    friend bool open_model_file(const std::string& path, model_file& file);
    int fd_ = -1;
    size_t size_ = 0;
};

// Opens path for reading without ever blocking in open (a FIFO with no writer would) and keeps it
// only if it is a regular file smaller than 2 GiB. false after an Error line: the file cannot be
// opened, is a directory, a FIFO, a device or a socket, or is 2 GiB or larger.
bool open_model_file(const std::string& path, model_file& file);

// Reads size bytes of an open model file from its start into buffer. false after an Error line
// naming path (a read error, or the file shrank meanwhile).
bool read_model_file(const std::string& path, const model_file& file, char* buffer);

// Reads the whole file into memory that buffer_for_size hands out once the size is known (it may
// return null only for size 0). Returns the size, or -1 after an Error line: the refusals of
// open_model_file, or the file cannot be read completely.
int32_t readfile_into(const std::string& path, const std::function<char*(size_t)>& buffer_for_size);

// Reads the whole file into content; result as readfile_into.
int32_t readfile(const std::string& path, std::string& content);

}  // namespace orlith
