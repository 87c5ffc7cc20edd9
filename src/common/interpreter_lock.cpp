#include "common/interpreter_lock.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace orlith {

namespace {

// States of threads that ended, waiting for a call that holds the interpreter lock.
struct ended_states {
    std::mutex mutex;
    std::vector<PyThreadState*> states;
    std::atomic<bool> waiting{false};
    bool closed = false;  // finalisation deletes every thread state itself
};

// Never destroyed: threads may end after the library's static objects are gone.
ended_states& ended() {
    static ended_states* instance = new ended_states;
    return *instance;
}

// The state this thread made for itself; it is handed over when the thread ends.
struct own_state {
    PyThreadState* state = nullptr;
    ~own_state() {
        if (!state) return;
        ended_states& list = ended();
        std::lock_guard<std::mutex> lock(list.mutex);
        if (list.closed) return;
        try {
            list.states.push_back(state);
            list.waiting.store(true, std::memory_order_release);
        } catch (...) {
            // Out of memory at the end of a thread: the state stays until finalisation.
        }
    }
};

thread_local own_state t_own;

// With the interpreter lock held.
void delete_ended_states() {
    ended_states& list = ended();
    if (!list.waiting.load(std::memory_order_acquire)) return;
    std::vector<PyThreadState*> states;
    {
        std::lock_guard<std::mutex> lock(list.mutex);
        states.swap(list.states);
        list.waiting.store(false, std::memory_order_relaxed);
    }
    for (PyThreadState* state : states) {
        PyThreadState_Clear(state);
        PyThreadState_Delete(state);
    }
}

}  // namespace

host_interpreter_lock::host_interpreter_lock() {
    if (PyGILState_Check()) return;  // held already, by the caller of this call
    take();
}

host_interpreter_lock::host_interpreter_lock(not_held_t) { take(); }

void host_interpreter_lock::take() {
    PyThreadState* state = PyGILState_GetThisThreadState();
    if (state) {
        PyEval_RestoreThread(state);
    } else {
        // The thread's first call: the new state is kept (never released) and becomes the one
        // PyGILState_* finds on this thread, so code below us that uses them agrees with us.
        PyGILState_Ensure();
        t_own.state = PyGILState_GetThisThreadState();
    }
    taken_ = true;
    delete_ended_states();
}

host_interpreter_lock::~host_interpreter_lock() {
    if (taken_) PyEval_SaveThread();
}

void close_host_thread_states() {
    ended_states& list = ended();
    std::vector<PyThreadState*> states;
    {
        std::lock_guard<std::mutex> lock(list.mutex);
        states.swap(list.states);
        list.waiting.store(false, std::memory_order_relaxed);
        list.closed = true;
    }
    for (PyThreadState* state : states) {
        PyThreadState_Clear(state);
        PyThreadState_Delete(state);
    }
    // The calling thread's own state is the one finalisation runs on and deletes.
    t_own.state = nullptr;
}

}  // namespace orlith
