#include "model_io/model_reader.h"

#include <Python.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "common/interpreter_lock.h"
#include "common/log.h"
#include "common/secure_wipe.h"
#include "crypto/aes_cipher.h"
#include "crypto/aes_codec.h"
#include "crypto/sealed_format.h"

namespace orlith {

namespace {

// Other Python threads run while a file is read or deciphered (the interpreter lock is let go
// around each stretch of native work): a 2 GB model takes seconds.

constexpr size_t kPipePiece = size_t(1) << 20;

bool read_at(int fd, uint8_t* buffer, size_t length, off_t offset) {
    size_t done = 0;
    while (done < length) {
        const ssize_t got = ::pread(fd, buffer + done, length - done, offset + off_t(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += size_t(got);
    }
    return true;
}

bool write_all(int fd, const uint8_t* data, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t put = ::write(fd, data + done, length - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        done += size_t(put);
    }
    return true;
}

// Plain length of an encrypted file from its last two blocks alone; -1 for a bad padding byte.
int64_t plain_length_of(const model_file& file, const C_aes_info& ase) {
    const size_t size = file.size();
    if (size % kAesBlock != 0) return -1;
    const size_t window = std::min<size_t>(size, 2 * kAesBlock);
    uint8_t tail[2 * kAesBlock];
    if (!read_at(file.fd(), tail, window, off_t(size - window))) return -1;
    const int64_t in_window = aes_decoded_length(tail, window, ase.key, ase.iv);
    return in_window < 0 ? -1 : int64_t(size - window) + in_window;
}

// The header of a sealed file into header; false for any other file.
bool read_sealed_header(const model_file& file, uint8_t* header) {
    return file.size() >= kSealedMagicSize &&
           read_at(file.fd(), header, std::min(file.size(), kSealedHeaderSize), 0) &&
           is_sealed(header, kSealedMagicSize);
}

// Whether a file of this form may be read with these settings: a sealed file needs the key, and
// settings that ask for sealed files accept no other. false after an Error line.
bool form_allowed(const std::string& path, bool sealed, const C_aes_info& ase) {
    if (sealed && !ase.use) {
        log_error("sealed model %s needs the key of an aes section that is switched on\n",
                  path.c_str());
        return false;
    }
    if (!sealed && ase.use && ase.sealed) {
        log_error("model %s is not sealed, and the aes section accepts only sealed models\n",
                  path.c_str());
        return false;
    }
    return true;
}

// The layout of a sealed file; false after its Error line.
bool sealed_file_layout(const std::string& path, const model_file& file, const C_aes_info& ase,
                        const uint8_t* header, sealed_layout& layout) {
    sealed_failure failure;
    if (sealed_layout_of(header, file.size(), layout, failure)) return true;
    if (failure.version == kSealedVersion && failure.chunk > 0) {
        const size_t first = std::min(file.size() - kSealedHeaderSize,
                                      (size_t(1) << header[17]) + kSealedTagSize);
        std::vector<uint8_t> body(first);
        if (read_at(file.fd(), body.data(), first, off_t(kSealedHeaderSize)))
            sealed_blame_first_chunk(ase.key, ase.iv, header, body.data(), first, failure);
    }
    log_error("%s", failure.message(path).c_str());
    return false;
}

// The chunks' ciphertexts straight to where their plain bytes belong, the tags aside: no second
// copy of the model is made, and every chunk is opened where it lies.
bool read_sealed_chunks(const model_file& file, const sealed_layout& layout, uint8_t* plain,
                        uint8_t* tags) {
    constexpr size_t kChunksPerCall = IOV_MAX / 2;
    for (size_t from = 0; from < layout.chunks; from += kChunksPerCall) {
        const size_t to = std::min(layout.chunks, from + kChunksPerCall);
        iovec parts[2 * kChunksPerCall];
        size_t wanted = 0;
        for (size_t c = from; c < to; ++c) {
            parts[2 * (c - from)] = {plain + c * layout.chunk_size, layout.plain_length(c)};
            parts[2 * (c - from) + 1] = {tags + c * kSealedTagSize, kSealedTagSize};
            wanted += layout.plain_length(c) + kSealedTagSize;
        }
        // Short reads resume where they stopped: skip the parts already filled.
        iovec* next = parts;
        int count = int(2 * (to - from));
        off_t offset = off_t(layout.sealed_offset(from));
        while (wanted > 0) {
            const ssize_t got = ::preadv(file.fd(), next, count, offset);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            wanted -= size_t(got);
            offset += got;
            size_t rest = size_t(got);
            while (count > 0 && rest >= next->iov_len) {
                rest -= next->iov_len;
                ++next;
                --count;
            }
            if (count > 0) {
                next->iov_base = static_cast<uint8_t*>(next->iov_base) + rest;
                next->iov_len -= rest;
            }
        }
    }
    return true;
}

int64_t read_sealed_model(const std::string& path, const model_file& file, const C_aes_info& ase,
                          const uint8_t* header, const std::function<uint8_t*(size_t)>& room) {
    sealed_layout layout;
    if (!sealed_file_layout(path, file, ase, header, layout)) return -1;
    sealed_failure failure;
    uint8_t* plain = room(layout.plain_size());
    std::vector<uint8_t> tags(layout.chunks * kSealedTagSize);
    bool opened;
    {
        interpreter_lock_released unlocked;
        if (!read_sealed_chunks(file, layout, plain, tags.data())) {
            secure_wipe(plain, layout.plain_size());  // ciphertext only, but it is not a model
            log_error("%s except %s\n", path.c_str(), "the file cannot be read whole");
            return -1;
        }
        const sealed_key key(ase.key, ase.iv, header);
        opened = sealed_open_in_place(layout, key, plain, tags.data(), failure);
    }
    if (!opened) {
        log_error("%s", failure.message(path).c_str());
        return -1;
    }
    return int64_t(layout.plain_size());
}

// What the pipe's helper thread reports, in the words of the reader's Error lines: the thread
// that waits for the helper logs it, so that it reaches that thread's last error.
std::string except_text(const std::string& path, const char* why) {
    return path + " except " + why + "\n";
}

// Feeds a sealed model into the pipe chunk by chunk: each chunk goes out only once its tag has
// checked, and true comes only after the last one, sealed as the last, has. A failure of its own
// is put into failure; reader_stopped tells a reader that closed the pipe early.
bool feed_sealed(const std::string& path, const model_file& file, const C_aes_info& ase,
                 const uint8_t* header, const sealed_layout& layout, int write_end,
                 bool& reader_stopped, std::string& failure) {
    const sealed_key key(ase.key, ase.iv, header);
    std::unique_ptr<gcm_context> context = key.context(false);
    std::vector<uint8_t> piece(layout.chunk_size + kSealedTagSize);
    bool fine = true;
    for (size_t c = 0; fine && c < layout.chunks; ++c) {
        const size_t size = layout.plain_length(c);
        if (!read_at(file.fd(), piece.data(), size + kSealedTagSize,
                     off_t(layout.sealed_offset(c)))) {
            failure = except_text(path, "the file cannot be read whole");
            fine = false;
        } else if (!context->open(c, c + 1 == layout.chunks, piece.data(), piece.data(), size,
                                  piece.data() + size)) {
            sealed_failure chunk;
            chunk.chunk = c;
            failure = chunk.message(path);
            fine = false;
        } else {
            fine = write_all(write_end, piece.data(), size);
            reader_stopped = !fine && errno == EPIPE;
        }
    }
    secure_wipe(piece.data(), piece.size());
    return fine;
}

}  // namespace

bool model_form_allowed(const std::string& path, const model_file& file, const C_aes_info& ase) {
    uint8_t header[kSealedHeaderSize];
    return form_allowed(path, read_sealed_header(file, header), ase);
}

bool open_model(const std::string& path, model_file& file) {
    bool opened;
    {
        interpreter_lock_released unlocked;  // open may wait on a slow or remote file system
        opened = open_model_file(path, file);
    }
    if (!opened) return false;
    if (file.size() == 0) {
        log_error("%s except %s\n", path.c_str(), "empty file, no model in it");
        return false;
    }
    return true;
}

int64_t read_model(const std::string& path, const C_aes_info& ase,
                   const std::function<uint8_t*(size_t)>& room, const model_messages& messages) {
    try {
        model_file file;
        if (!open_model(path, file)) return -1;
        uint8_t header[kSealedHeaderSize];
        const bool sealed = read_sealed_header(file, header);
        if (!form_allowed(path, sealed, ase)) return -1;
        if (sealed) return read_sealed_model(path, file, ase, header, room);
        uint8_t* buffer = room(file.size());
        const size_t size = file.size();
        bool read;
        {
            interpreter_lock_released unlocked;
            read = read_model_file(path, file, reinterpret_cast<char*>(buffer));
        }
        if (!read) return -1;
        if (!ase.use) return int64_t(size);
        if (messages.decode_trace) log_debug("%s aes decode...\n", messages.decode_trace);
        int64_t plain;
        {
            // The buffer is new and not shared yet: nothing else can look at it meanwhile.
            interpreter_lock_released unlocked;
            plain = aes_decode_to(buffer, size, buffer, ase.key, ase.iv);
        }
        if (plain < 0) {
            log_error("%s", messages.decode_failed);
            return -1;
        }
        return plain;
    } catch (const std::exception& error) {
        // No room for the model (a failed allocation, in native memory or a bytes object).
        log_error("%s except %s\n", path.c_str(), error.what());
        return -1;
    }
}

void model_buffer::release() {
    if (decrypted_) secure_wipe(bytes_.get(), capacity_);
    bytes_.reset();
    capacity_ = size_ = 0;
    decrypted_ = false;
}

bool model_buffer::read(const std::string& path, const C_aes_info& ase,
                        const model_messages& messages) {
    release();
    const int64_t plain = read_model(path, ase, [this, &ase](size_t size) {
        bytes_.reset(new uint8_t[size]);  // filled by the reader: no zeroing first
        capacity_ = size;
        decrypted_ = ase.use != 0;
        return bytes_.get();
    }, messages);
    if (plain < 0) {
        release();
        return false;
    }
    size_ = size_t(plain);
    return true;
}

bool model_pipe::start(const std::string& path, model_file file, const C_aes_info& ase,
                       const model_messages& messages) {
    finish();
    complete_ = false;
    reader_stopped_ = false;
    failure_.clear();
    std::array<uint8_t, kSealedHeaderSize> header;
    const bool sealed = read_sealed_header(file, header.data());
    if (!form_allowed(path, sealed, ase)) return false;
    sealed_layout layout;
    if (sealed && !sealed_file_layout(path, file, ase, header.data(), layout)) return false;
    const int64_t plain = sealed    ? int64_t(layout.plain_size())
                          : ase.use ? plain_length_of(file, ase)
                                    : int64_t(file.size());
    if (plain < 0) {
        log_error("%s", messages.decode_failed);
        return false;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        log_error("%s except %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    read_end_ = ends[0];
    const int write_end = ends[1];
    // Fewer hand-overs between the helper and the reader; a system that allows less keeps its
    // default.
    (void)::fcntl(write_end, F_SETPIPE_SZ, int(kPipePiece));
    try {
        feeder_ = std::thread([this, path, write_end, plain, ase, sealed, header, layout,
                               file = std::move(file)]() {
            // A reader that gave up closes its end: the write then fails with EPIPE instead of
            // raising SIGPIPE, which a C or Java host has not told to ignore.
            sigset_t pipe_signal;
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
            if (sealed) {
                bool fine = false;
                try {
                    fine = feed_sealed(path, file, ase, header.data(), layout, write_end,
                                       reader_stopped_, failure_);
                } catch (const std::exception& error) {
                    failure_ = except_text(path, error.what());
                }
                // Closed only now: a reader sees the end of the model only when it is all
                // there, and a load cut short is refused by finish() whatever the reader made
                // of it.
                ::close(write_end);
                complete_ = fine;
                return;
            }
            std::vector<uint8_t> piece(std::min(kPipePiece, file.size()));
            aes_context context;
            if (ase.use) aes_init(context, ase.key, ase.iv);
            size_t offset = 0, written = 0;
            bool fine = true;
            try {
                while (fine && written < size_t(plain)) {
                    const size_t length = std::min(piece.size(), file.size() - offset);
                    if (!read_at(file.fd(), piece.data(), length, off_t(offset))) {
                        failure_ = except_text(path, "the file cannot be read whole");
                        fine = false;
                        break;
                    }
                    if (ase.use) aes_cbc_decrypt(context, piece.data(), length);
                    offset += length;
                    const size_t out = std::min(length, size_t(plain) - written);
                    fine = write_all(write_end, piece.data(), out);
                    if (!fine) reader_stopped_ = errno == EPIPE;
                    if (fine) written += out;
                }
            } catch (const std::exception& error) {
                failure_ = except_text(path, error.what());
                fine = false;
            }
            if (ase.use) secure_wipe(piece.data(), piece.size());
            ::close(write_end);
            complete_ = fine && written == size_t(plain);
        });
    } catch (const std::exception& error) {
        ::close(write_end);
        ::close(read_end_);
        read_end_ = -1;
        log_error("%s except %s\n", path.c_str(), error.what());
        return false;
    }
    return true;
}

bool descriptor_name::make(const std::string& model_path, int fd, bool in_own_folder) {
    remove();
    const std::string descriptor = "/proc/self/fd/" + std::to_string(fd);
    if (!in_own_folder) {
        path_ = descriptor;
        return true;
    }
    // Memory-backed where the system has it: the folder and its link are all that is written.
    std::string base = "/dev/shm";
    if (::access(base.c_str(), W_OK | X_OK) != 0) {
        const char* temp = std::getenv("TMPDIR");
        base = temp && *temp ? temp : "/tmp";
    }
    std::string pattern = base + "/orlith-model-XXXXXX";
    if (!::mkdtemp(&pattern[0])) {
        log_error("%s except %s\n", model_path.c_str(), std::strerror(errno));
        return false;
    }
    folder_ = pattern;
    const std::string link = folder_ + "/model";
    if (::symlink(descriptor.c_str(), link.c_str()) != 0) {
        log_error("%s except %s\n", model_path.c_str(), std::strerror(errno));
        remove();
        return false;
    }
    path_ = link;
    return true;
}

bool descriptor_name::make_beside(const std::string& model_path, const model_file& file) {
    remove();
    const size_t slash = model_path.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0             ? "/"
                                                        : model_path.substr(0, slash);
    base_name_ = slash == std::string::npos ? model_path : model_path.substr(slash + 1);
    folder_fd_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd_ < 0) {
        log_error("%s except %s\n", model_path.c_str(), std::strerror(errno));
        return false;
    }
    path_ = "/proc/self/fd/" + std::to_string(folder_fd_) + "/" + base_name_;
    if (!names(file)) {
        log_error("%s except %s\n", model_path.c_str(), "the file changed while the model was read");
        remove();
        return false;
    }
    return true;
}

bool descriptor_name::names(const model_file& file) const {
    struct stat named {}, opened {};
    return folder_fd_ >= 0 && ::fstatat(folder_fd_, base_name_.c_str(), &named, 0) == 0 &&
           ::fstat(file.fd(), &opened) == 0 && named.st_dev == opened.st_dev &&
           named.st_ino == opened.st_ino;
}

void descriptor_name::remove() {
    if (!folder_.empty()) {
        ::unlink(path_.c_str());
        ::rmdir(folder_.c_str());
    }
    if (folder_fd_ >= 0) ::close(folder_fd_);
    folder_fd_ = -1;
    base_name_.clear();
    path_.clear();
    folder_.clear();
}

bool model_pipe::finish() {
    if (read_end_ >= 0) ::close(read_end_);
    read_end_ = -1;
    if (feeder_.joinable()) {
        {
            interpreter_lock_released unlocked;
            feeder_.join();
        }
        if (!failure_.empty()) log_error("%s", failure_.c_str());
    }
    return complete_;
}

bool model_stream::fail(const char* why) {
    log_error("%s except %s\n", path_.c_str(), why);
    return false;
}

bool model_stream::fail_for_good(const char* why) {
    failed_ = true;
    return fail(why);
}

int64_t model_stream::failed_read(const char* why) {
    fail_for_good(why);
    return -1;
}

bool model_stream::open(const std::string& path, const C_aes_info& ase,
                        const model_messages& messages) {
    close();
    path_ = path;
    if (!open_model(path, file_)) return false;
    if (::fstat(file_.fd(), &opened_) != 0) return fail(std::strerror(errno));
    uint8_t header[kSealedHeaderSize];
    const bool sealed = read_sealed_header(file_, header);
    if (!form_allowed(path, sealed, ase)) {
        close();
        return false;
    }
    ase_ = ase;
    if (sealed) {
        if (!open_sealed(header)) {
            close();
            return false;
        }
        return rewind();
    }
    const int64_t plain = ase.use ? plain_length_of(file_, ase) : int64_t(file_.size());
    if (plain < 0) {
        log_error("%s", messages.decode_failed);
        close();
        return false;
    }
    plain_ = size_t(plain);
    if (ase_.use) piece_.resize(std::min(kPipePiece, file_.size()));
    return rewind();
}

bool model_stream::open_sealed(const uint8_t* header) {
    if (!sealed_file_layout(path_, file_, ase_, header, layout_)) return false;
    chunk_key_ = std::make_unique<sealed_key>(ase_.key, ase_.iv, header);
    chunk_context_ = chunk_key_->context(false);
    piece_.resize(layout_.chunk_size + kSealedTagSize);
    plain_ = layout_.plain_size();
    interpreter_lock_released unlocked;
    for (size_t c = 0; c < layout_.chunks; ++c)
        if (!open_chunk(c)) return false;
    secure_wipe(piece_.data(), piece_.size());
    return true;
}

bool model_stream::open_chunk(size_t c) {
    const size_t size = layout_.plain_length(c);
    if (!read_at(file_.fd(), piece_.data(), size + kSealedTagSize,
                 off_t(layout_.sealed_offset(c))))
        return fail_for_good("the file cannot be read whole");
    if (!unchanged()) return fail_for_good("the file changed while the model was read");
    if (!chunk_context_->open(c, c + 1 == layout_.chunks, piece_.data(), piece_.data(), size,
                              piece_.data() + size)) {
        secure_wipe(piece_.data(), piece_.size());
        sealed_failure failure;
        failure.chunk = c;
        log_error("%s", failure.message(path_).c_str());
        failed_ = true;
        return false;
    }
    piece_at_ = 0;
    piece_end_ = size;
    return true;
}

bool model_stream::unchanged() const {
    struct stat now {};
    return file_.is_open() && ::fstat(file_.fd(), &now) == 0 && now.st_size == opened_.st_size &&
           now.st_mtim.tv_sec == opened_.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == opened_.st_mtim.tv_nsec &&
           now.st_ctim.tv_sec == opened_.st_ctim.tv_sec &&
           now.st_ctim.tv_nsec == opened_.st_ctim.tv_nsec;
}

bool model_stream::rewind() {
    if (failed_) return false;
    if (!unchanged()) return fail_for_good("the file changed while the model was read");
    if (ase_.use) {
        aes_init(context_, ase_.key, ase_.iv);
        secure_wipe(piece_.data(), piece_.size());
    }
    piece_at_ = piece_end_ = 0;
    cipher_offset_ = delivered_ = 0;
    next_chunk_ = 0;
    return true;
}

int64_t model_stream::read(char* buffer, size_t length) {
    if (failed_) return -1;  // said once already
    length = std::min(length, plain_ - delivered_);
    if (length == 0) return 0;
    interpreter_lock_released unlocked;  // as for every model read: other threads run meanwhile
    // A status query after each piece is read, before it is handed on: bytes of a model
    // rewritten while it is parsed must not pass for the model that was checked.
    const char* const changed = "the file changed while the model was read";
    if (chunk_key_) {
        if (piece_at_ == piece_end_) {
            if (!open_chunk(next_chunk_)) return -1;
            ++next_chunk_;
        }
    } else if (!ase_.use) {
        if (!read_at(file_.fd(), reinterpret_cast<uint8_t*>(buffer), length, off_t(delivered_)))
            return failed_read("the file cannot be read whole");
        if (!unchanged()) return failed_read(changed);
        delivered_ += length;
        return int64_t(length);
    } else if (piece_at_ == piece_end_) {
        const size_t cipher = std::min(piece_.size(), file_.size() - cipher_offset_);
        if (!read_at(file_.fd(), piece_.data(), cipher, off_t(cipher_offset_)))
            return failed_read("the file cannot be read whole");
        if (!unchanged()) return failed_read(changed);
        try {
            aes_cbc_decrypt(context_, piece_.data(), cipher);
        } catch (const std::exception& error) {
            return failed_read(error.what());
        }
        cipher_offset_ += cipher;
        piece_at_ = 0;
        piece_end_ = cipher;
    }
    length = std::min(length, piece_end_ - piece_at_);
    std::memcpy(buffer, piece_.data() + piece_at_, length);
    piece_at_ += length;
    delivered_ += length;
    return int64_t(length);
}

void model_stream::close() {
    if (!piece_.empty()) secure_wipe(piece_.data(), piece_.size());
    piece_.clear();
    piece_.shrink_to_fit();
    file_.close();
    piece_at_ = piece_end_ = cipher_offset_ = delivered_ = plain_ = 0;
    failed_ = false;
    chunk_context_.reset();
    chunk_key_.reset();
    layout_ = sealed_layout();
    next_chunk_ = 0;
}

}  // namespace orlith
