/*
 * Counts a model's requests, waits and engine calls by stage, under one mutex. The recording
 * methods take the lock, find or make the stage's entry, and update it together with the
 * histograms, so a reader holding the same lock sees no half-recorded call. Request durations have
 * a histogram in each stage, while the other histograms span the whole model.
 */
#include "statistics.h"

#include <algorithm>
#include <chrono>

namespace orlith_grpc {

void Histogram::observe(double value) {
    // The first bucket whose bound is not below the value, as bisect_left finds it.
    const auto index = std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin();
    // With bounds 1 and 2, the value 1 goes to bucket 0, 1.5 to bucket 1, and 3 to the extra last
    // bucket. The bounds must be ascending.
    ++counts_[static_cast<size_t>(index)];
    total_ += value;
}

ModelStatistics::ModelStatistics(const std::vector<double>& duration_bounds,
                                 const std::vector<double>& batch_bounds)
    : duration_bounds_(duration_bounds),
      queued_seconds_(duration_bounds),
      engine_seconds_(duration_bounds),
      batch_rows_(batch_bounds),
      batch_requests_(batch_bounds) {}

// The caller must already hold mutex_.
StageCounts& ModelStatistics::stage(int number) {
    auto found = stages_.find(number);
    if (found == stages_.end()) {
        found = stages_.emplace(number, StageCounts{}).first;
        // A default Histogram has no bounds, so without this every duration would land in one
        // bucket.
        found->second.durations = Histogram(duration_bounds_);
    }
    return found->second;
}

void ModelStatistics::request_done(int number, double seconds) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    std::lock_guard<std::mutex> lock(mutex_);
    StageCounts& counts = stage(number);
    ++counts.requests;
    counts.durations.observe(seconds);
    counts.last_inference_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
}

void ModelStatistics::queued_calls(int number, const std::vector<double>& seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    StageCounts& counts = stage(number);
    for (double value : seconds) {
        queued_seconds_.observe(value);
        counts.queued_seconds += value;
    }
    counts.queued += static_cast<int64_t>(seconds.size());
}

void ModelStatistics::engine_call(int number, double seconds, int64_t rows, int64_t requests) {
    std::lock_guard<std::mutex> lock(mutex_);
    engine_seconds_.observe(seconds);
    batch_rows_.observe(static_cast<double>(rows));
    batch_requests_.observe(static_cast<double>(requests));
    StageCounts& counts = stage(number);
    ++counts.calls;
    counts.call_seconds += seconds;
    counts.rows += rows;
    // Calls are grouped by exact row count: two calls of 8 rows taking 0.1 and 0.3 seconds leave
    // (2, 0.4) under 8.
    auto& batch = counts.batches[rows];
    ++batch.first;
    batch.second += seconds;
}

}  // namespace orlith_grpc
