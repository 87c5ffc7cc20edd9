// What the native front end counts of a model's requests and engine calls, in the shapes the
// Python side's metrics keep (serving/metrics.py's snapshot): accumulated here without the
// interpreter, read and merged by Python when the statistics extension or /metrics asks.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace orlith_grpc {

class Histogram {
public:
    Histogram() : counts_(1, 0) {}
    explicit Histogram(std::vector<double> bounds)
        : bounds_(std::move(bounds)), counts_(bounds_.size() + 1, 0) {}
    void observe(double value);
    const std::vector<int64_t>& counts() const { return counts_; }
    double total() const { return total_; }

private:
    std::vector<double> bounds_;
    std::vector<int64_t> counts_;
    double total_ = 0.0;
};

struct StageCounts {
    // Requests answered; their durations.
    int64_t requests = 0;
    Histogram durations;
    int64_t last_inference_ms = 0;
    // Calls that waited for an engine, and engine calls (a merged batch is one).
    int64_t queued = 0;
    double queued_seconds = 0.0;
    int64_t calls = 0;
    double call_seconds = 0.0;
    int64_t rows = 0;
    std::map<int64_t, std::pair<int64_t, double>> batches;  // rows -> (calls, seconds)
};

// One model's counts; a model loaded again keeps counting on the same ones.
class ModelStatistics {
public:
    ModelStatistics(const std::vector<double>& duration_bounds,
                    const std::vector<double>& batch_bounds);

    void request_done(int stage, double seconds);
    void queued_calls(int stage, const std::vector<double>& seconds);
    void engine_call(int stage, double seconds, int64_t rows, int64_t requests);

    // Read under the lock by whoever renders them.
    template <typename Reader>
    void read(Reader&& reader) const {
        std::lock_guard<std::mutex> lock(mutex_);
        reader(stages_, queued_seconds_, engine_seconds_, batch_rows_, batch_requests_);
    }

private:
    StageCounts& stage(int number);

    mutable std::mutex mutex_;
    std::vector<double> duration_bounds_;
    std::map<int, StageCounts> stages_;
    Histogram queued_seconds_, engine_seconds_, batch_rows_, batch_requests_;
};

}  // namespace orlith_grpc
