#include "model_io/ram_model.h"

#include <unistd.h>

#include <atomic>
#include <exception>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/log.h"
#include "model_io/model_bytes.h"

namespace orlith {

namespace py = pybind11;
namespace fs = std::filesystem;

namespace {

constexpr const char* kName = "ram_model_copy";

// One folder per creation, never reused in the process: two engines created at once (or one
// whose earlier copy could not be removed) never meet in ram://.
std::string unique_root() {
    static std::atomic<unsigned long long> next{0};
    return "ram://orlith-model-" + std::to_string(::getpid()) + "-" + std::to_string(++next);
}

}  // namespace

bool ram_model_copy::start() {
    remove();
    try {
        gfile_ = py::module_::import("tensorflow").attr("io").attr("gfile");
    } catch (const std::exception& error) {
        log_error("%s except %s\n", kName, error.what());
        return false;
    }
    root_ = unique_root();
    return true;
}

bool ram_model_copy::copy_file(const std::string& source, const std::string& target,
                               const C_aes_info& ase, const char* decode_failed) {
    model_bytes plain = read_model_bytes(source, ase, {decode_failed});
    if (!plain) return false;
    try {
        py::object file = gfile_.attr("GFile")(target, "wb");
        file.attr("write")(plain.object());
        file.attr("close")();
    } catch (const std::exception& error) {
        log_error("%s except %s\n", target.c_str(), error.what());
        return false;
    }
    return true;  // plain is wiped on its way out: the in-memory file holds its own copy
}

bool ram_model_copy::copy_folder(const std::string& folder, const C_aes_info& ase,
                                 const char* decode_failed) {
    if (!start()) return false;
    model_path_ = root_ + "/model";
    std::error_code error;
    fs::recursive_directory_iterator walk(folder, error);
    if (error) {
        log_error("%s except %s\n", folder.c_str(), error.message().c_str());
        return false;
    }
    try {
        gfile_.attr("makedirs")(model_path_);
        for (const fs::directory_entry& entry : walk) {
            const std::string relative = fs::relative(entry.path(), folder).generic_string();
            const std::string target = model_path_ + "/" + relative;
            if (entry.is_directory()) {
                gfile_.attr("makedirs")(target);
            } else if (!copy_file(entry.path().string(), target, ase, decode_failed)) {
                remove();
                return false;
            }
        }
    } catch (const std::exception& error) {
        log_error("%s except %s\n", folder.c_str(), error.what());
        remove();
        return false;
    }
    return true;
}

bool ram_model_copy::copy_checkpoint(const std::string& prefix, const C_aes_info& ase,
                                     const char* decode_failed) {
    if (!start()) return false;
    const fs::path given(prefix);
    const std::string base = given.filename().string();
    const fs::path folder = given.has_parent_path() ? given.parent_path() : fs::path(".");
    model_path_ = root_ + "/" + base;
    std::vector<fs::path> members;
    std::error_code error;
    for (fs::directory_iterator list(folder, error), end; !error && list != end;
         list.increment(error)) {
        const std::string name = list->path().filename().string();
        if (!base.empty() && name.compare(0, base.size(), base) == 0) members.push_back(list->path());
    }
    if (error) {
        log_error("%s except %s\n", folder.string().c_str(), error.message().c_str());
        return false;
    }
    try {
        gfile_.attr("makedirs")(root_);
        for (const fs::path& member : members) {
            if (!copy_file(member.string(), root_ + "/" + member.filename().string(), ase,
                           decode_failed)) {
                remove();
                return false;
            }
        }
    } catch (const std::exception& error) {
        log_error("%s except %s\n", prefix.c_str(), error.what());
        remove();
        return false;
    }
    return true;
}

void ram_model_copy::remove() {
    if (root_.empty() || !gfile_) return;
    {
        const py::error_scope pending;  // set aside for the removal, restored after it
        try {
            if (py::bool_(gfile_.attr("exists")(root_))) gfile_.attr("rmtree")(root_);
        } catch (const std::exception& error) {
            log_error("%s except %s\n", root_.c_str(), error.what());
        }
    }
    root_.clear();
    model_path_.clear();
}

}  // namespace orlith
