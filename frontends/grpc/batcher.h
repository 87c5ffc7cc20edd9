// The queue in front of one model's engines on the native side, with the batcher's rules of
// serving/batching.py: a call goes straight to an idle engine; calls are merged only while every
// engine of the model is busy (an engine that comes free takes every queued call that stacks
// with the first, up to max_batch_size rows); a call waits for company at most
// max_queue_delay_us, and only while calls of the model are on their way and no engine is idle;
// a merged call that fails, or whose outputs are not one row per input row, runs each of its
// calls alone.
//
// One thread per engine. Each takes the interpreter lock once per engine call it makes (a merged
// batch, with its reruns, is one), through a thread state of its own kept for its whole life.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine_api.h"
#include "statistics.h"
#include "tensor_codec.h"

namespace orlith_grpc {

using Clock = std::chrono::steady_clock;

struct ModelOptions {
    int64_t max_batch_size = 1;
    int64_t max_queue_delay_us = 0;
    int64_t max_queue = 1;
    bool batching() const { return max_batch_size > 1; }
};

struct Outcome {
    std::optional<RequestFailure> failure;
    std::vector<OutputTensor> outputs;
};

// One request's engine call. Its inputs may point into the request message, which lives until
// done has been called.
struct Call {
    int stage = 0;
    std::vector<InputTensor> inputs;
    int64_t rows = 0;
    // Calls with equal non-empty keys stack: the same stage, every input's later dimensions equal.
    std::string key;
    Clock::time_point enqueued;
    // Called once, on an engine thread, without the interpreter lock.
    std::function<void(Outcome&)> done;
};

class NativeModel {
public:
    NativeModel(std::string name, std::vector<int64_t> handles, std::vector<StageInfo> stages,
                ModelOptions options, EngineApi api, std::shared_ptr<ModelStatistics> statistics);
    ~NativeModel();
    NativeModel(const NativeModel&) = delete;
    NativeModel& operator=(const NativeModel&) = delete;

    const std::string& name() const { return name_; }
    const std::vector<StageInfo>& stages() const { return stages_; }
    ModelStatistics& statistics() { return *statistics_; }

    // Fills in the call's rows and stack key from its inputs.
    void describe(Call& call) const;
    // Queues the call, or refuses it (the model is closing, its queue is full).
    std::optional<RequestFailure> submit(std::unique_ptr<Call> call);

    // A request of the model is being decoded (+1) or has been queued or refused (-1): the
    // company a batch may wait for.
    void arriving(int change);

    // Runs what is queued, then ends the engine threads. Called without the interpreter lock.
    void close();

    int64_t queued() const;
    int64_t in_flight() const { return in_flight_.load(); }

private:
    using CallList = std::vector<std::unique_ptr<Call>>;

    void serve(int64_t handle);
    CallList take(std::unique_lock<std::mutex>& lock);
    void run(int64_t handle, CallList& calls, void*& thread_state);
    Outcome engine_call(int64_t handle, int stage, const std::vector<const InputTensor*>& inputs,
                        const std::vector<std::string>* merged, int64_t rows);
    std::vector<Outcome> run_merged(int64_t handle, CallList& calls);

    const std::string name_;
    const std::vector<int64_t> handles_;
    const std::vector<StageInfo> stages_;
    const ModelOptions options_;
    const EngineApi api_;
    std::shared_ptr<ModelStatistics> statistics_;

    mutable std::mutex mutex_;
    std::condition_variable ready_;    // idle engine threads wait here for a call
    std::condition_variable filling_;  // a thread waiting for company waits here
    std::deque<std::unique_ptr<Call>> queue_;
    int busy_ = 0;
    int fillers_ = 0;
    bool closing_ = false;
    std::atomic<int64_t> arriving_{0};
    std::atomic<int64_t> in_flight_{0};
    std::vector<std::thread> threads_;
};

}  // namespace orlith_grpc
