// Framework calls that a C or Java host starts, made beneath a Python frame of the library's own.
//
// Python code finds its caller through the frame stack: TensorFlow's deprecation wrapper reads the
// frame above its caller, warnings.warn(stacklevel=...) and logging walk it. A host thread that
// calls into the interpreter from C has no Python frame at all, and such code fails on it (the
// deprecation wrapper with "'NoneType' object has no attribute 'f_code'"). So when the calling
// thread runs no Python code, the work is run from inside one small Python function of ours,
// host_call, which calls straight back into C++: framework code then sees that function as its
// caller, as it would see the program under a Python host. A thread that runs Python code already
// (a Python host, Java called from Python) calls directly.
//
// The cost is one Python-level call: the function and its callback are made once per interpreter,
// and the work is handed over through the thread, not through Python objects.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

namespace orlith {

// True when the calling thread (holding the interpreter lock) is inside Python code.
bool python_frame_current();

// Runs invoke(context) beneath host_call; with the interpreter lock held. Whatever invoke raises
// (a C++ exception) is raised here, and a Python error it left pending stays pending, as after a
// direct call. When host_call cannot be made or called, invoke runs directly.
void run_beneath_host_call(void (*invoke)(void*), void* context);

// work() beneath a Python caller: directly on a thread that runs Python code, else beneath
// host_call. Needs the interpreter lock.
template <class Work>
auto beneath_python_caller(Work&& work) -> decltype(work()) {
    using Result = decltype(work());
    if (python_frame_current()) return work();
    if constexpr (std::is_void_v<Result>) {
        run_beneath_host_call(
            [](void* context) { (*static_cast<std::remove_reference_t<Work>*>(context))(); },
            &work);
    } else {
        std::optional<Result> result;
        auto step = [&] { result.emplace(work()); };
        run_beneath_host_call([](void* context) { (*static_cast<decltype(step)*>(context))(); },
                              &step);
        return std::move(*result);
    }
}

// The interpreter is being finalised: host_call goes with it.
void forget_host_call();

}  // namespace orlith
