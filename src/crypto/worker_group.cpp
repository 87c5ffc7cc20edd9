/*
 * Counts cores from the calling thread's affinity mask, never returning 0.
 */
#include "crypto/worker_group.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace orlith {

size_t usable_cores() {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (sched_getaffinity(0, sizeof cores, &cores) == 0)
        return size_t(std::max(1, CPU_COUNT(&cores)));
    // Reached when the mask query fails; hardware_concurrency may itself return 0 for unknown.
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace orlith
