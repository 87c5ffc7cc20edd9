// The interpreter thread state of a host thread (a Java thread above all) that calls into the
// library without being known to the interpreter.
//
// PyGILState_Ensure on such a thread makes a thread state and PyGILState_Release destroys it
// again: every call would pay for both. Instead a thread keeps the state it got on its first
// call, and later calls only hand the interpreter lock over. When the thread ends, its state is
// handed to the next call that holds the interpreter lock, which deletes it: the end of a thread
// may come at any time (in the middle of finalisation, too) and must not wait for that lock.
#pragma once

namespace orlith {

// Takes the interpreter lock for one call of the calling thread and gives it back at the end,
// creating the thread's state on its first call. A thread that holds the lock already keeps it.
// The interpreter must be running.
class host_interpreter_lock {
public:
    host_interpreter_lock();
    ~host_interpreter_lock();
    // After the interpreter was finalised there is no lock left to give back.
    void forget() { taken_ = false; }
    host_interpreter_lock(const host_interpreter_lock&) = delete;
    host_interpreter_lock& operator=(const host_interpreter_lock&) = delete;

private:
    bool taken_ = false;
};

// For the interpreter's finalisation, with the interpreter lock held: deletes the states of the
// threads that ended, and from now on leaves those of threads ending later to the finalisation.
void close_host_thread_states();

}  // namespace orlith
