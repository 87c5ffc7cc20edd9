#include "common/log.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace orlith {

std::atomic<int32_t> log_level{16};

namespace {

thread_local uint64_t errors_reported = 0;
thread_local std::string last_error;
thread_local int32_t report_scope_depth = 0;
thread_local bool report_scope_has_error = false;

// A host call that logs many lines (a loop over bad inputs) keeps its first ones: the reason
// comes first, and the text stays small.
constexpr size_t kLastErrorLimit = 16384;

void record_error(const char* text, size_t length) {
    if (report_scope_depth > 0 && report_scope_has_error) {
        if (last_error.size() + 1 + length > kLastErrorLimit) return;
        last_error += '\n';
        last_error.append(text, length);
        return;
    }
    // Assigned in place: the thread's string keeps its capacity, so most lines cost no
    // allocation.
    last_error.assign(text, length);
    if (report_scope_depth > 0) report_scope_has_error = true;
}

// Every logged line ends with a line end: a message whose format lacks one would glue the host's
// next output onto it. The message is formatted first so that its last character is known; the
// stream is locked across prefix, message and line end, so a line stays whole when another thread
// logs too (model files are read with the interpreter lock released). Nothing is flushed: the C
// runtime's buffering of standard output applies as for printf.
void emit(int32_t threshold, const char* prefix, const char* format, va_list args,
          bool recorded = false) {
    const bool shown = current_log_level() >= threshold;
    if (!shown && !recorded) return;
    char small[512];
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(small, sizeof small, format, args);
    std::vector<char> large;
    const char* text = small;
    if (length >= int(sizeof small)) {
        large.resize(size_t(length) + 1);
        std::vsnprintf(large.data(), large.size(), format, again);
        text = large.data();
    }
    va_end(again);
    if (length < 0) return;
    const bool ends_line = length > 0 && text[length - 1] == '\n';
    if (recorded) record_error(text, size_t(length) - (ends_line ? 1 : 0));
    if (!shown) return;
    flockfile(stdout);
    if (prefix) std::fputs(prefix, stdout);
    std::fwrite(text, 1, size_t(length), stdout);
    if (!ends_line && (prefix || length > 0)) std::fputc('\n', stdout);
    funlockfile(stdout);
}

}  // namespace

#define ORLITH_DEFINE_LOG(name, threshold, prefix) \
    void name(const char* format, ...) {           \
        va_list args;                              \
        va_start(args, format);                    \
        emit(threshold, prefix, format, args);     \
        va_end(args);                              \
    }

ORLITH_DEFINE_LOG(log_debug, 16, "VEXA Debug: \t")
ORLITH_DEFINE_LOG(log_info, 8, "VEXA Info: \t")
ORLITH_DEFINE_LOG(log_warn, 4, "VEXA Warn: \t")
void log_error(const char* format, ...) {
    ++errors_reported;
    va_list args;
    va_start(args, format);
    emit(2, "VEXA Error: \t", format, args, true);
    va_end(args);
}

const uint64_t& error_lines_of_this_thread() { return errors_reported; }

const std::string& last_error_of_this_thread() { return last_error; }

error_report_scope::error_report_scope() {
    if (report_scope_depth++ == 0) report_scope_has_error = false;
}

error_report_scope::~error_report_scope() { --report_scope_depth; }
ORLITH_DEFINE_LOG(log_plain, 0, nullptr)

#undef ORLITH_DEFINE_LOG

}  // namespace orlith
