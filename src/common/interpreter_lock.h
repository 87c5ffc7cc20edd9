// The two guards of the interpreter lock: one lets it go for a stretch of native work, one takes
// it for a call that comes from a host thread.
//
// The interpreter thread state of a host thread (a Java thread above all) that calls into the
// library without being known to the interpreter:
// PyGILState_Ensure on such a thread makes a thread state and PyGILState_Release destroys it
// again: every call would pay for both. Instead a thread keeps the state it got on its first
// call, and later calls only hand the interpreter lock over. When the thread ends, its state is
// handed to the next call that holds the interpreter lock, which deletes it: the end of a thread
// may come at any time (in the middle of finalisation, too) and must not wait for that lock.
#pragma once

#include <Python.h>

namespace orlith {

// Lets the interpreter lock go for the guard's lifetime when the calling thread holds it (and
// does nothing otherwise: a native caller without an interpreter, a host thread that holds no
// lock), and takes it back at the end, or at reacquire(). Costs one check and the hand-over.
class interpreter_lock_released {
public:
    interpreter_lock_released() {
        if (Py_IsInitialized() && PyGILState_Check()) state_ = PyEval_SaveThread();
    }
    // Lets go only when release is true (small buffers are not worth the hand-over).
    explicit interpreter_lock_released(bool release) {
        if (release && Py_IsInitialized() && PyGILState_Check()) state_ = PyEval_SaveThread();
    }
    ~interpreter_lock_released() { reacquire(); }
    void reacquire() {
        if (state_) PyEval_RestoreThread(state_);
        state_ = nullptr;
    }
    interpreter_lock_released(const interpreter_lock_released&) = delete;
    interpreter_lock_released& operator=(const interpreter_lock_released&) = delete;

private:
    PyThreadState* state_ = nullptr;
};

// Takes the interpreter lock for one call of the calling thread and gives it back at the end,
// creating the thread's state on its first call. A thread that holds the lock already keeps it.
// The interpreter must be running.
class host_interpreter_lock {
public:
    host_interpreter_lock();
    // For a caller that knows the thread holds no interpreter lock (it has just let it go, or
    // checked): the check is left out, as a call pays for each of them.
    struct not_held_t {};
    static constexpr not_held_t not_held{};
    explicit host_interpreter_lock(not_held_t);
    ~host_interpreter_lock();
    // After the interpreter was finalised there is no lock left to give back.
    void forget() { taken_ = false; }
    host_interpreter_lock(const host_interpreter_lock&) = delete;
    host_interpreter_lock& operator=(const host_interpreter_lock&) = delete;

private:
    void take();
    bool taken_ = false;
};

// For the interpreter's finalisation, with the interpreter lock held: deletes the states of the
// threads that ended, and from now on leaves those of threads ending later to the finalisation.
void close_host_thread_states();

}  // namespace orlith
