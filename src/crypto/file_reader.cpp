/*
 * Reads a whole regular file with plain POSIX calls into memory that the caller supplies. The size
 * is found and checked first, then the buffer is requested, then a loop reads until that many
 * bytes have come. Failures, exceptions from the buffer callback included, end in an error line
 * and -1.
 */
#include "crypto/file_reader.h"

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

struct fd_closer {
    int fd;
    ~fd_closer() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

int32_t readfile_into(const std::string& path, const std::function<char*(size_t)>& buffer_for_size) {
    try {
        fd_closer file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
        if (file.fd < 0) {
            log_error("readfile %s failed\n", path.c_str());
            return -1;
        }
        struct stat info;
        if (::fstat(file.fd, &info) != 0) {
            log_error("%s except %s\n", path.c_str(), std::strerror(errno));
            return -1;
        }
        if (S_ISDIR(info.st_mode)) {
            log_error("%s except %s\n", path.c_str(), "is a directory, not a model file");
            return -1;
        }
        // Seeking to the end gives the size, and the second seek puts the offset back so that
        // reading starts at byte 0. Something that cannot seek, such as a pipe, is refused here.
        const off_t end = ::lseek(file.fd, 0, SEEK_END);
        if (end < 0 || ::lseek(file.fd, 0, SEEK_SET) != 0) {
            log_error("%s except %s\n", path.c_str(), std::strerror(errno));
            return -1;
        }
        if (int64_t(end) > kLargestModel) {
            log_error("%s except %s\n", path.c_str(), "file of 2 GiB or more");
            return -1;
        }
        const size_t size = size_t(end);
        char* buffer = buffer_for_size(size);
        if (size == 0) return 0;
        size_t done = 0;
        // One read may deliver less than asked, so the loop goes on from done; a read of 0 means
        // the file ended before the size found above.
        while (done < size) {
            const ssize_t got = ::read(file.fd, buffer + done, size - done);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                log_error("%s except %s\n", path.c_str(),
                          got < 0 ? std::strerror(errno) : "file shrank while it was read");
                return -1;
            }
            done += size_t(got);
        }
        return int32_t(size);
    } catch (const std::exception& error) {
        log_error("%s except %s\n", path.c_str(), error.what());
        return -1;
    }
}

// After a failed read content keeps its new size, with only part of it filled from the file.
int32_t readfile(const std::string& path, std::string& content) {
    return readfile_into(path, [&content](size_t size) {
        content.resize(size);
        return &content[0];
    });
}

}  // namespace orlith
