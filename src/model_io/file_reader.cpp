#include "model_io/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "common/log.h"

namespace orlith {

namespace {

// Sizes are signed 32-bit throughout: the largest file is INT32_MAX bytes, one short of 2 GiB.
constexpr int64_t kLargestModel = int64_t(INT32_MAX);

// What a file that is not a regular one is, for its refusal; null for a regular file.
const char* not_a_model_file(mode_t mode) {
    if (S_ISREG(mode)) return nullptr;
    if (S_ISDIR(mode)) return "is a directory, not a model file";
    if (S_ISFIFO(mode)) return "is a FIFO, not a model file";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device, not a model file";
    if (S_ISSOCK(mode)) return "is a socket, not a model file";
    return "is not a regular file, not a model file";
}

}  // namespace

model_file& model_file::operator=(model_file&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        size_ = other.size_;
        other.fd_ = -1;
    }
    return *this;
}

void model_file::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool open_model_file(const std::string& path, model_file& file) {
    file.close();
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer, forever if none
    // comes. Whatever is not a regular file is refused before anything is read from it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        log_error("readfile %s failed\n", path.c_str());
        return false;
    }
    model_file opened;
    opened.fd_ = fd;
    struct stat info;
    if (::fstat(fd, &info) != 0) {
        log_error("%s except %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    if (const char* why = not_a_model_file(info.st_mode)) {
        log_error("%s except %s\n", path.c_str(), why);
        return false;
    }
    if (int64_t(info.st_size) > kLargestModel) {
        log_error("%s except %s\n", path.c_str(), "file of 2 GiB or more");
        return false;
    }
    // Regular files never block; the flag goes so that nothing downstream sees EAGAIN.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        log_error("%s except %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    opened.size_ = size_t(info.st_size);
    file = std::move(opened);
    return true;
}

bool read_model_file(const std::string& path, const model_file& file, char* buffer) {
    const size_t size = file.size();
    size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(file.fd(), buffer + done, size - done, off_t(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            log_error("%s except %s\n", path.c_str(),
                      got < 0 ? std::strerror(errno) : "file shrank while it was read");
            return false;
        }
        done += size_t(got);
    }
    return true;
}

int32_t readfile_into(const std::string& path, const std::function<char*(size_t)>& buffer_for_size) {
    try {
        model_file file;
        if (!open_model_file(path, file)) return -1;
        char* buffer = buffer_for_size(file.size());
        if (file.size() == 0) return 0;
        if (!read_model_file(path, file, buffer)) return -1;
        return int32_t(file.size());
    } catch (const std::exception& error) {
        log_error("%s except %s\n", path.c_str(), error.what());
        return -1;
    }
}

int32_t readfile(const std::string& path, std::string& content) {
    return readfile_into(path, [&content](size_t size) {
        content.resize(size);
        return &content[0];
    });
}

}  // namespace orlith
