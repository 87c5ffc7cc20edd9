// A group of worker threads that live for one call, for work shared out across the cores.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <vector>

namespace orlith {

// The cores this thread may run on, not the machine's: a process confined to a few cores would
// only queue more workers on them.
size_t usable_cores();

// Threads of one call, with a small stack: creating and joining a thread with the default 8 MiB
// stack costs about twice as long, and a call starts up to 15 of them for a few milliseconds of
// work. The destructor joins every thread that was started.
class worker_group {
public:
    explicit worker_group(const std::function<void(size_t)>& work) : work_(work) {
        small_stack_ = pthread_attr_init(&attributes_) == 0;
        if (small_stack_ && pthread_attr_setstacksize(&attributes_, kWorkerStack) != 0) {
            pthread_attr_destroy(&attributes_);
            small_stack_ = false;
        }
    }
    ~worker_group() {
        for (pthread_t thread : threads_) pthread_join(thread, nullptr);
        if (small_stack_) pthread_attr_destroy(&attributes_);
    }
    worker_group(const worker_group&) = delete;
    worker_group& operator=(const worker_group&) = delete;

    // Runs work(1) .. work(count - 1) on new threads. A thread that cannot be started ends the
    // starting: the work must be shared out among those that run.
    void start(size_t count) {
        starts_.resize(count);
        threads_.reserve(count);
        for (size_t w = 1; w < count; ++w) {
            starts_[w] = {&work_, w};
            pthread_t thread;
            if (pthread_create(&thread, small_stack_ ? &attributes_ : nullptr, &run, &starts_[w]) !=
                0)
                break;
            threads_.push_back(thread);
        }
    }

private:
    static constexpr size_t kWorkerStack = size_t(256) << 10;
    struct start_record {
        const std::function<void(size_t)>* work;
        size_t index;
    };
    static void* run(void* record) {
        const auto* start = static_cast<const start_record*>(record);
        (*start->work)(start->index);
        return nullptr;
    }

    const std::function<void(size_t)>& work_;
    pthread_attr_t attributes_;
    bool small_stack_ = false;
    std::vector<start_record> starts_;
    std::vector<pthread_t> threads_;
};

}  // namespace orlith
