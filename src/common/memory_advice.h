// Hints for large buffers that are about to be written once from start to end.
#pragma once

#include <cstddef>

namespace orlith {

// Asks the kernel to back the buffer with transparent huge pages where it is set to do so on
// request: a fresh 256 MiB buffer then costs 128 page faults instead of 65,536. Harmless where
// huge pages are unavailable. Only the 2 MiB-aligned interior of the buffer is advised.
void advise_huge_pages(void* buffer, size_t length);

// Faults a fresh buffer in from a helper thread while the caller fills it from the start, so that
// a sequential writer (CBC encryption cannot be split) does not stall on page faults. The helper
// only populates pages (MADV_POPULATE_WRITE) and never writes data, so it cannot race with the
// writer; pages the writer reached first are skipped. Small buffers, and kernels without the
// advice, get no thread. The destructor joins the helper.
class page_prefaulter {
public:
    page_prefaulter(void* buffer, size_t length);
    ~page_prefaulter();
    page_prefaulter(const page_prefaulter&) = delete;
    page_prefaulter& operator=(const page_prefaulter&) = delete;

private:
    struct state;
    state* state_ = nullptr;
};

}  // namespace orlith
