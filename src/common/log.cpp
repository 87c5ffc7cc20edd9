#include "common/log.h"

#include <cstdarg>
#include <cstdio>

namespace orlith {

std::atomic<int32_t> log_level{16};

namespace {

thread_local uint64_t errors_reported = 0;

// The prefix and the message are two writes through the same stdio stream; no line end and no
// flush are added, so the C runtime's buffering of standard output applies as for printf.
void emit(int32_t threshold, const char* prefix, const char* format, va_list args) {
    if (current_log_level() < threshold) return;
    if (prefix) std::fputs(prefix, stdout);
    std::vprintf(format, args);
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
    emit(2, "VEXA Error: \t", format, args);
    va_end(args);
}

uint64_t error_lines_of_this_thread() { return errors_reported; }
ORLITH_DEFINE_LOG(log_plain, 0, nullptr)

#undef ORLITH_DEFINE_LOG

}  // namespace orlith
