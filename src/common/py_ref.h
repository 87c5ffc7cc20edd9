// Who owns a Python reference, said by its type and nowhere else.
//
// pybind11::object owns one reference and gives it back once, when it is destroyed or assigned;
// pybind11::handle borrows one, and its holder must keep the object alive for as long as the
// handle is used. A reference crosses between the two, and between them and the interpreter's C
// interface, only through the three steps below, so that every transfer is written where it
// happens: steal() takes over a new reference that a C function returned, borrow() adds a
// reference of our own to a borrowed one, hand_over() gives an owned one to a C function or a
// caller that takes it over. Nothing outside this header counts references by hand.
//
// A raw PyObject* is left where a layout demands it: the argument arrays of the interpreter's
// calling conventions, and the out-parameter and input array of OnProcess; owned_array below
// holds references in that layout. Everything here needs the interpreter lock.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <vector>

namespace orlith {

// A new reference taken over; a null one (a failed call, its error pending) stays null.
template <class T = pybind11::object>
T steal(PyObject* new_reference) {
    return pybind11::reinterpret_steal<T>(new_reference);
}

// A reference of our own to a borrowed object (null stays null).
template <class T = pybind11::object>
T borrow(pybind11::handle borrowed) {
    return pybind11::reinterpret_borrow<T>(borrowed);
}

// The owned reference, given to whoever takes it over (a C function that steals its argument, an
// out-parameter that returns a new reference); owned is left null.
inline PyObject* hand_over(pybind11::object&& owned) { return owned.release().ptr(); }

// References owned for a call that takes them as one contiguous array (OnProcess's inputs, a
// vectorcall), each given back once when the array ends. Up to kOnStack of them are held without
// an allocation: a process call pays for nothing else here.
class owned_array {
public:
    explicit owned_array(size_t capacity) {
        if (capacity > kOnStack) heap_.resize(capacity);
    }
    ~owned_array() {
        for (size_t i = 0; i < size_; ++i) Py_DECREF(items()[i]);
    }
    owned_array(const owned_array&) = delete;
    owned_array& operator=(const owned_array&) = delete;

    // A reference of our own to item, in the next place; at most capacity of them.
    void push_back(pybind11::handle item) {
        Py_INCREF(item.ptr());
        items()[size_++] = item.ptr();
    }
    PyObject* const* data() { return items(); }
    size_t size() const { return size_; }

private:
    static constexpr size_t kOnStack = 8;
    PyObject** items() { return heap_.empty() ? stack_ : heap_.data(); }

    size_t size_ = 0;
    PyObject* stack_[kOnStack];
    std::vector<PyObject*> heap_;
};

}  // namespace orlith
