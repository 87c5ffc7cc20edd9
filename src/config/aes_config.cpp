#include "config/aes_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/interpreter_lock.h"
#include "common/log.h"
#include "common/secure_wipe.h"
#include "config/py_access.h"

namespace orlith {

namespace {

const char* const kParser = "vexa_py::Parse_aes_config";

// A key file is far smaller: anything longer is not one, and is not read on.
constexpr size_t kKeyFileLimit = 4096;

// Bytes of a key file's text, wiped when they go.
struct secret_text {
    char bytes[kKeyFileLimit + 1];
    size_t size = 0;
    ~secret_text() { secure_wipe(bytes, sizeof bytes); }
};

// Reads the key file into text. Refuses what is not a regular file (a FIFO must not block us, a
// device not feed us) and a file that its group or others may read, as ssh does for a private
// key: a key that others can read is no secret. False after the Error line.
bool read_key_file(const std::string& path, secret_text& text) {
    const char* why = nullptr;
    int error = 0;
    mode_t mode = 0;
    {
        // A file on a slow or hung file system must not stop every other thread of the host.
        interpreter_lock_released unlocked;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        struct stat info;
        if (fd < 0) {
            error = errno;
        } else if (::fstat(fd, &info) != 0) {
            error = errno;
        } else if (!S_ISREG(info.st_mode)) {
            why = "is not a regular file";
        } else if ((info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
            why = "may be read by its group or others";
            mode = info.st_mode & 07777;
        } else {
            while (text.size < kKeyFileLimit + 1) {
                const ssize_t got =
                    ::read(fd, text.bytes + text.size, kKeyFileLimit + 1 - text.size);
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) error = errno;
                if (got <= 0) break;
                text.size += size_t(got);
            }
        }
        if (fd >= 0) ::close(fd);
    }
    if (error != 0) {
        log_error("%s key_file %s cannot be read , %s\n", kParser, path.c_str(),
                  std::strerror(error));
        return false;
    }
    if (mode != 0) {
        log_error(
            "%s key_file %s may be read by its group or others (mode %04o): a key file must "
            "be readable by its owner alone (chmod 600 %s)\n",
            kParser, path.c_str(), unsigned(mode), path.c_str());
        return false;
    }
    if (why) {
        log_error("%s key_file %s %s\n", kParser, path.c_str(), why);
        return false;
    }
    if (text.size > kKeyFileLimit) {
        log_error("%s key_file %s is not a key file: longer than %zu bytes\n", kParser,
                  path.c_str(), kKeyFileLimit);
        return false;
    }
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The key and IV from the text `orlith keygen` writes: 32 hex digits of the key, then 32 of the
// IV, blanks anywhere, lines that start with "#" and empty lines ignored. The digits go straight
// into the record. False after the Error line.
bool parse_key_text(const std::string& path, const secret_text& text, C_aes_info& aes) {
    uint8_t* const targets[2] = {aes.key, aes.iv};
    size_t digits = 0;
    bool at_line_start = true, in_comment = false, readable = true;
    for (size_t i = 0; i < text.size && readable; ++i) {
        const char c = text.bytes[i];
        if (c == '\n') {
            at_line_start = true;
            in_comment = false;
            continue;
        }
        if (in_comment || is_blank(c)) continue;
        if (at_line_start && c == '#') {
            in_comment = true;
            continue;
        }
        at_line_start = false;
        const int value = hex_value(c);
        if (value < 0) {
            readable = false;
        } else if (digits < 64) {
            uint8_t& byte = targets[digits / 32][(digits % 32) / 2];
            byte = uint8_t(digits % 2 == 0 ? value << 4 : (byte & 0xF0) | value);
        }
        ++digits;
    }
    if (!readable) {
        log_error("%s key_file %s is not a key file: not hex digits\n", kParser, path.c_str());
        return false;
    }
    if (digits != 64) {
        log_error(
            "%s key_file %s: expected a key and an IV of 32 hex digits each, found %zu "
            "digits\n",
            kParser, path.c_str(), digits);
        return false;
    }
    return true;
}

}  // namespace

int32_t Parse_aes_config(const py::dict& config, C_aes_info& aes) {
    log_debug("%s...\n", kParser);
    aes.use = 0;
    if (!dict_has(config, "aes")) return 0;
    py::object section = config["aes"];
    if (section_has(section, "use")) aes.use = as_int32(section["use"]) != 0 ? 1 : 0;
    if (section_has(section, "enable")) aes.use = as_int32(section["enable"]) != 0 ? 1 : 0;
    if (!aes.use) return 0;
    // Read before the key, whichever way the key comes: a section that asks for sealed models
    // alone must never let an unauthenticated file through.
    aes.sealed = 0;
    if (section_has(section, "sealed")) aes.sealed = as_int32(section["sealed"]) != 0 ? 1 : 0;
    if (section_has(section, "key_file")) {
        // One source of the secret: with both, which one the model was sealed with is a guess.
        if (section_has(section, "key") || section_has(section, "iv")) {
            log_error("%s the aes section gives both key_file and key/iv: give one of them\n",
                      kParser);
            return -1;
        }
        const std::string path = as_text(section["key_file"]);
        secret_text text;
        if (!read_key_file(path, text) || !parse_key_text(path, text, aes)) {
            secure_wipe(aes.key, sizeof aes.key);
            secure_wipe(aes.iv, sizeof aes.iv);
            return -1;
        }
        return 0;
    }
    // Only bytes objects carry a key: a text or bytearray raises the binding layer's type error.
    py::bytes key{py::object(section["key"])};
    py::bytes iv{py::object(section["iv"])};
    // Copied straight from the bytes objects: the record is the only copy we make, and it wipes
    // itself.
    if (PyBytes_GET_SIZE(key.ptr()) != 16 || PyBytes_GET_SIZE(iv.ptr()) != 16) {
        log_error("%s the dim of aes key or iv must 16\n", kParser);
        return -1;
    }
    std::memcpy(aes.key, PyBytes_AS_STRING(key.ptr()), 16);
    std::memcpy(aes.iv, PyBytes_AS_STRING(iv.ptr()), 16);
    return 0;
}

}  // namespace orlith
