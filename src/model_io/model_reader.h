// The one way the engines read a model file: opened without blocking and refused unless it is a
// regular, non-empty file under 2 GiB; read and decrypted with the interpreter lock released;
// every decrypted buffer we own wiped once it is released.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto/aes_cipher.h"
#include "crypto/aes_info.h"
#include "crypto/sealed_format.h"
#include "model_io/file_reader.h"

namespace orlith {

// What the reader says in an engine's own words.
struct model_messages {
    const char* decode_failed;           // Error text when decryption fails
    const char* decode_trace = nullptr;  // owner named in a Debug line before decrypting
};

// Opens the model file for one of the readers below; an empty file is refused with an Error line
// naming it, like every other refusal of open_model_file.
bool open_model(const std::string& path, model_file& file);

// Whether the file's form (sealed or not) fits the AES settings: a sealed file needs them on, and
// settings with sealed on accept sealed files alone. false after an Error line.
bool model_form_allowed(const std::string& path, const model_file& file, const C_aes_info& ase);

// Reads the model into memory that room(size) hands out and, when ase.use, decrypts it there in
// place. A sealed file (known by its header) is read and opened chunk by chunk, every chunk
// checked before the call returns; room then gets the plain length. room runs with the
// interpreter lock as the caller held it, and may throw; reading and decrypting run without it. Returns the plain length (at most size), or -1 after an Error line.
int64_t read_model(const std::string& path, const C_aes_info& ase,
                   const std::function<uint8_t*(size_t)>& room, const model_messages& messages);

// The plain model in native memory, for the plug-ins. A decrypted model is wiped when released.
class model_buffer {
public:
    model_buffer() = default;
    ~model_buffer() { release(); }
    model_buffer(const model_buffer&) = delete;
    model_buffer& operator=(const model_buffer&) = delete;

    // false after the reader's Error line, or messages.decode_failed.
    bool read(const std::string& path, const C_aes_info& ase, const model_messages& messages);
    const char* data() const { return reinterpret_cast<const char*>(bytes_.get()); }
    size_t size() const { return size_; }
    void release();

private:
    std::unique_ptr<uint8_t[]> bytes_;
    size_t capacity_ = 0;
    size_t size_ = 0;
    bool decrypted_ = false;
};

// A file name for an open descriptor, for a framework that reads its model by name, made without
// writing anything to disk where it can be: a process killed while the framework reads the model
// leaves nothing behind. Files a framework opens relative to the model's folder (ONNX external
// data) must never be looked up in /proc/self/fd, among every descriptor the process has open.
class descriptor_name {
public:
    descriptor_name() = default;
    ~descriptor_name() { remove(); }
    descriptor_name(const descriptor_name&) = delete;
    descriptor_name& operator=(const descriptor_name&) = delete;

    // /proc/self/fd/N itself: for a pipe, whose folder a framework that checks such files cannot
    // resolve. in_own_folder: a symbolic link to it in a folder of its own under /dev/shm (or
    // $TMPDIR), which holds the link alone (never model bytes) and is removed with the name, for
    // a framework that opens such files unchecked; a process killed meanwhile leaves it behind.
    // false after an Error line naming model_path.
    bool make(const std::string& model_path, int fd, bool in_own_folder = false);
    // The model's own name in its folder, reached through a descriptor of the folder
    // (/proc/self/fd/D/NAME): files named relative to it are the model folder's, as for the
    // framework's own reading of model_path. false after an Error line unless the name leads to
    // file, the file opened and checked.
    bool make_beside(const std::string& model_path, const model_file& file);
    // The name still leads to file (after the framework read it); false when it does not.
    bool names(const model_file& file) const;
    const std::string& path() const { return path_; }
    void remove();

private:
    std::string folder_;
    std::string path_;
    int folder_fd_ = -1;
    std::string base_name_;
};

// The plain model written into a pipe by a helper thread, for a framework that reads a file by
// name (path() names the read end under /proc/self/fd): an encrypted model is decrypted piece by
// piece on its way and is never whole in memory of ours. The helper needs no interpreter lock, so
// the framework may hold it while it reads.
class model_pipe {
public:
    model_pipe() = default;
    ~model_pipe() { finish(); }
    model_pipe(const model_pipe&) = delete;
    model_pipe& operator=(const model_pipe&) = delete;

    // Checks the padding of the last block (a wrong key mostly shows here) and starts the helper.
    // A sealed file goes through chunk by chunk, each only once its tag has checked. false after
    // an Error line: messages.decode_failed, a sealed file whose size no sealing gives, or a pipe
    // or thread that cannot be made.
    bool start(const std::string& path, model_file file, const C_aes_info& ase,
               const model_messages& messages);
    int read_end() const { return read_end_; }
    // Ends the helper: a reader that stopped early no longer holds it up, since the read end goes
    // first; logs the helper's Error line, if it had one. True when the whole model went through (for a sealed file: every chunk checked, the
    // last as the last); whatever a reader built from an incomplete model must be thrown away.
    bool finish();
    // After finish(): the model did not go through because its reader closed the pipe before the
    // end (the helper itself found nothing wrong, and logged nothing).
    bool reader_stopped() const { return reader_stopped_; }

private:
    int read_end_ = -1;
    std::thread feeder_;
    bool complete_ = false;
    bool reader_stopped_ = false;
    std::string failure_;  // the helper's Error line, logged by finish()
};

// The plain model read piece by piece from its file, for a plug-in that parses a stream: an
// encrypted model is decrypted on its way and memory stays one piece whatever the model's size.
// It starts over on request, for a reader that walks the model twice (a check, then the parse),
// and refuses to go on once the file changed since it was opened, so that both walks see the
// same model. A read releases the interpreter lock while it waits for the file and deciphers,
// and takes it again before it returns. A sealed model has every chunk checked when it is opened,
// so a damaged one is refused before any byte of it is handed out; each chunk is checked again as
// it is read.
class model_stream {
public:
    model_stream() = default;
    ~model_stream() { close(); }
    model_stream(const model_stream&) = delete;
    model_stream& operator=(const model_stream&) = delete;

    // Opens the file and, when ase.use, checks the padding of the last block (a wrong key mostly
    // shows there), or every chunk of a sealed file. false after an Error line: the refusals of
    // open_model and of the file's form, a sealed chunk that fails, or messages.decode_failed.
    bool open(const std::string& path, const C_aes_info& ase, const model_messages& messages);
    // The plain model's length.
    size_t size() const { return plain_; }
    // Up to length bytes into buffer; 0 at the end; -1 after an Error line naming the file. After
    // a failed read or rewind every read and rewind fails.
    int64_t read(char* buffer, size_t length);
    // Back to the first byte; false after an Error line when the file changed meanwhile.
    bool rewind();
    // The file is still the one that was opened: same size, same modification and change times.
    bool unchanged() const;
    void close();

private:
    bool fail(const char* why);
    bool fail_for_good(const char* why);
    int64_t failed_read(const char* why);
    bool open_sealed(const uint8_t* header);
    // Chunk c of a sealed file, opened into piece_; false after an Error line.
    bool open_chunk(size_t c);

    std::string path_;
    model_file file_;
    struct stat opened_ {};
    C_aes_info ase_;
    aes_context context_;
    std::vector<uint8_t> piece_;  // decrypted bytes not yet handed out: [piece_at_, piece_end_)
    size_t piece_at_ = 0, piece_end_ = 0;
    size_t cipher_offset_ = 0;  // next byte of the file to decrypt
    size_t delivered_ = 0;      // plain bytes handed out since the start
    size_t plain_ = 0;
    bool failed_ = false;
    sealed_layout layout_;               // of a sealed file: chunks_ is set then
    std::unique_ptr<sealed_key> chunk_key_;
    std::unique_ptr<gcm_context> chunk_context_;
    size_t next_chunk_ = 0;
};

}  // namespace orlith
