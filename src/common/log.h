// Levelled console logging: every diagnostic of the library goes to standard output.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace orlith {

// Process-wide threshold. 16 at library load, 8 at the start of every engine creation, then the
// configured value. Written only by engine creation; read by every log call.
extern std::atomic<int32_t> log_level;

inline int32_t current_log_level() { return log_level.load(std::memory_order_relaxed); }
inline void set_log_level(int32_t level) { log_level.store(level, std::memory_order_relaxed); }

// printf-style; the level's prefix goes first, and a line end is added when the message lacks one.
void log_debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_info(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_plain(const char* format, ...) __attribute__((format(printf, 1, 2)));

// How many Error lines this thread has reported (printed or held back by the level): a step can
// tell whether a failure below it came with its own Error line. The count itself, which goes on
// counting: a step keeps the reference for the thread's later reads, as every lookup of a thread's
// own variable is a call in a library loaded at run time.
const uint64_t& error_lines_of_this_thread();

// The text of this thread's last Error line, without prefix and line end, also when the level held
// it back; empty when the thread has reported none. Inside a host call (error_report_scope) it is
// every Error line of that call, in order, joined by line ends: the framework's reason logged
// deep down is not replaced by the steps above that only say they failed. C and Java hosts read
// it after a failure.
const std::string& last_error_of_this_thread();

// One call of a host into the library, for the thread's last error: the first Error line of the
// call replaces what an earlier call left, the later ones are added to it (a call that logs none
// leaves it as it was). Nested scopes belong to the outermost.
class error_report_scope {
public:
    error_report_scope();
    ~error_report_scope();
    error_report_scope(const error_report_scope&) = delete;
    error_report_scope& operator=(const error_report_scope&) = delete;
};

}  // namespace orlith
