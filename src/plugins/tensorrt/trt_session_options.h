// The "trt" section's session_options for the zorrin plug-in. The plug-in's entry points are a
// fixed binary contract with no room for them, but the plug-in runs its sessions in our
// interpreter: the options object is left in the zorrin package, under the creating thread's
// identity, for the one cc_sdk_trt_new call that this thread makes next.
#pragma once

#include <pybind11/pybind11.h>

#include "config/session_options.h"

namespace orlith {

class trt_session_options_handover {
public:
    trt_session_options_handover() = default;
    trt_session_options_handover(const trt_session_options_handover&) = delete;
    trt_session_options_handover& operator=(const trt_session_options_handover&) = delete;
    // Withdraws what the plug-in did not take, whether creation succeeded or not.
    ~trt_session_options_handover();

    // Makes the options object and leaves it for the plug-in; nothing at all without options.
    // false after an Error line (a refused option, or a zorrin package that cannot take them).
    bool hand_over(const session_option_list& options);

private:
    pybind11::object pending_;  // zorrin._session_options, once something was left there
    pybind11::object key_;      // this thread's identity
};

}  // namespace orlith
