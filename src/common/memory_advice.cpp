/*
 * Prepares large, freshly allocated buffers for a single sequential write by giving the kernel
 * advice through madvise. One function requests huge pages; the class populates pages from a
 * helper thread while its owner writes. Both parts compile to nothing where the platform headers
 * lack the advice constant. The buffer must stay mapped until the prefaulter is destroyed, since
 * the helper works on its addresses until then.
 */
#include "common/memory_advice.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace orlith {

void advise_huge_pages(void* buffer, size_t length) {
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t kHugePage = uintptr_t(2) << 20;
    // Start rounds up and end rounds down: 4 MiB at address 3 MiB gives 4 MiB to 6 MiB, one huge
    // page.
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(buffer) + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(buffer) + length) & ~(kHugePage - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)buffer;
    (void)length;
#endif
}

struct page_prefaulter::state {
    std::atomic<bool> stop{false};
    std::thread helper;
};

page_prefaulter::page_prefaulter(void* buffer, size_t length) {
#ifdef MADV_POPULATE_WRITE
    constexpr size_t kWorthAThread = size_t(16) << 20;
    constexpr uintptr_t kStep = uintptr_t(4) << 20;
    if (length < kWorthAThread) return;
    state_ = new state;
    const uintptr_t page = 4096;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(buffer) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(buffer) + length) & ~(page - 1);
    state* shared = state_;
    try {
        state_->helper = std::thread([shared, begin, end] {
            // stop is checked between 4 MiB steps, so the destructor waits for at most the step in
            // progress.
            for (uintptr_t at = begin; at < end && !shared->stop.load(std::memory_order_relaxed);
                 at += kStep) {
                const uintptr_t size = end - at < kStep ? end - at : kStep;
                if (madvise(reinterpret_cast<void*>(at), size, MADV_POPULATE_WRITE) != 0) return;
            }
        });
    } catch (...) {
        delete state_;  // no thread: the writer faults its pages itself
        state_ = nullptr;
    }
#else
    (void)buffer;
    (void)length;
#endif
}

page_prefaulter::~page_prefaulter() {
    if (!state_) return;
    state_->stop.store(true, std::memory_order_relaxed);
    // Join before the delete: the helper still reads stop through its pointer.
    if (state_->helper.joinable()) state_->helper.join();
    delete state_;
}

}  // namespace orlith
