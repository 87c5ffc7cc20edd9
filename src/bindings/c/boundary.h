// The edge between the library and a C or Java host: nothing but a result crosses it.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <utility>

#include "common/log.h"

namespace orlith {

// Runs body and returns its result; any exception that leaves it becomes the entry point's
// failure result, after an Error line naming the entry point. Entry points are noexcept: an
// exception crossing into a C or Java frame would end the host process. The call is one report
// for the thread's last error: every Error line it logs is there, the reason first.
template <class Result, class Body>
Result guarded(const char* entry_point, Result failure, Body&& body) noexcept {
    error_report_scope report;
    try {
        try {
            return std::forward<Body>(body)();
        } catch (const std::exception& error) {
            log_error("%s except %s\n", entry_point, error.what());
        } catch (...) {
            log_error("%s except an unknown exception\n", entry_point);
        }
    } catch (...) {
        // Formatting the report failed in turn (an interpreter error's text, out of memory).
    }
    return failure;
}

}  // namespace orlith
