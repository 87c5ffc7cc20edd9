// Hints for large buffers that are about to be written once from start to end.
#pragma once

#include <cstddef>

namespace orlith {

// Asks the kernel to back the buffer with transparent huge pages where it is set to do so on
// request: a fresh 256 MiB buffer then costs 128 page faults instead of 65,536. Harmless where
// huge pages are unavailable. Only the 2 MiB-aligned interior of the buffer is advised.
void advise_huge_pages(void* buffer, size_t length);

}  // namespace orlith
