/*
 * Runs the calls of one model on its engines, stacking compatible ones into a single engine run.
 * describe() settles whether a call may stack, submit() queues it, and a serve() thread collects a
 * batch with take(), runs it through run_merged() and engine_call(), and hands every call its
 * outcome through done. The threads share queue_, busy_ and closing_ under mutex_, which is
 * released while an engine runs. A call has to be described before it is submitted, since take()
 * goes by its key and rows.
 */
#include "batcher.h"

#include <Python.h>

#include <algorithm>
#include <cstring>

namespace orlith_grpc {

namespace {

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// An idle engine rules waiting out, because it would serve a newcomer at once; so does a full
// batch, a zero delay, or no request on its way that could join.
bool waits_for_company(int64_t rows, int64_t limit, int64_t delay_us, int64_t on_their_way,
                       int64_t idle_engines) {
    return rows < limit && delay_us > 0 && on_their_way > 0 && idle_engines == 0;
}

// Gives output index a buffer of its result's size; never throws into the library.
void* allocate_output(void* context, int32_t index, int64_t bytes) {
    auto& buffers = *static_cast<std::vector<std::string>*>(context);
    try {
        buffers[static_cast<size_t>(index)].resize(static_cast<size_t>(bytes));
    } catch (...) {
        // resize() throws when memory runs out or the size is impossible: bytes of -1 turns into
        // the largest size_t and raises length_error, which ends here as a null pointer.
        return nullptr;
    }
    return buffers[static_cast<size_t>(index)].data();
}

}  // namespace

NativeModel::NativeModel(std::string name, std::vector<int64_t> handles,
                         std::vector<StageInfo> stages, ModelOptions options, EngineApi api,
                         std::shared_ptr<ModelStatistics> statistics)
    : name_(std::move(name)),
      handles_(std::move(handles)),
      stages_(std::move(stages)),
      options_(options),
      api_(api),
      statistics_(std::move(statistics)) {
    for (int64_t handle : handles_) threads_.emplace_back([this, handle] { serve(handle); });
}

// The threads must be joined before the members go: destroying a std::thread that is still
// joinable terminates the process.
NativeModel::~NativeModel() { close(); }

void NativeModel::describe(Call& call) const {
    int64_t rows = -1;
    std::string key;
    bool stacks = options_.batching();
    // For stage 0 with inputs of shapes [2,3] and [2] the key becomes "0|3,|": the bar keeps
    // inputs apart, and the row count stays out so that calls of different sizes can stack.
    if (stacks) key = std::to_string(call.stage);
    for (const auto& input : call.inputs) {
        if (input.shape.empty()) {
            stacks = false;
            break;
        }
        if (rows != -1 && rows != input.shape[0]) {
            stacks = false;
            break;
        }
        rows = input.shape[0];
        key += '|';
        for (size_t d = 1; d < input.shape.size(); ++d) key += std::to_string(input.shape[d]) + ",";
    }
    if (stacks) {
        call.key = std::move(key);
        call.rows = std::max<int64_t>(rows, 0);
    } else {
        // The rows the batch-size metric counts: the first input's length.
        call.key.clear();
        call.rows = !call.inputs.empty() && !call.inputs[0].shape.empty() ? call.inputs[0].shape[0]
                                                                          : 1;
    }
}

std::optional<RequestFailure> NativeModel::submit(std::unique_ptr<Call> call) {
    // take() measures max_queue_delay_us from here, so time spent queued behind other calls uses
    // up the wait for company.
    call->enqueued = Clock::now();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Read under the mutex that close() sets it under, so no call enters the queue after the
        // threads have decided to end. A refused call is destroyed without its done being called;
        // the caller answers it.
        if (closing_) {
            return RequestFailure{503, "model " + name_ + " is being unloaded"};
        }
        if (static_cast<int64_t>(queue_.size()) >= options_.max_queue) {
            return RequestFailure{503, "model " + name_ + ": the queue is full (" +
                                           std::to_string(options_.max_queue) + " calls)"};
        }
        queue_.push_back(std::move(call));
        ++in_flight_;
    }
    ready_.notify_one();
    if (fillers_) filling_.notify_all();
    return std::nullopt;
}

void NativeModel::arriving(int change) { arriving_ += change; }

int64_t NativeModel::queued() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int64_t>(queue_.size());
}

void NativeModel::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closing_ && threads_.empty()) return;
        closing_ = true;
    }
    // Idle threads wake to find closing_ set, and fillers stop waiting for company. A caller
    // holding the interpreter lock would block the joins below for good, as run() needs that lock.
    ready_.notify_all();
    filling_.notify_all();
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
    threads_.clear();
}

void NativeModel::serve(int64_t handle) {
    // This thread's own interpreter state, made once: taking the lock is then a hand-over.
    PyGILState_STATE made = PyGILState_Ensure();
    void* thread_state = PyEval_SaveThread();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        ready_.wait(lock, [this] { return !queue_.empty() || closing_; });
        if (queue_.empty()) break;  // closing, and everything queued has run
        // Counted before take(), which must not see this engine as an idle one.
        ++busy_;
        CallList calls = take(lock);
        // mutex_ is given up before run() asks for the interpreter lock: a Python thread in
        // snapshot() holds that lock while queued() waits for mutex_, and the opposite order here
        // would deadlock.
        lock.unlock();
        run(handle, calls, thread_state);
        lock.lock();
        --busy_;
        in_flight_ -= static_cast<int64_t>(calls.size());
        // An idle engine: no batch should wait for company any longer.
        if (fillers_) filling_.notify_all();
    }
    lock.unlock();
    PyEval_RestoreThread(static_cast<PyThreadState*>(thread_state));
    PyGILState_Release(made);
}

NativeModel::CallList NativeModel::take(std::unique_lock<std::mutex>& lock) {
    CallList calls;
    calls.push_back(std::move(queue_.front()));
    queue_.pop_front();
    // The reference stays valid while calls grows, as the vector moves pointers, not the Call
    // objects.
    const Call& first = *calls.front();
    const int64_t limit = options_.max_batch_size;
    // Without a key the call must run alone, and one that fills or exceeds the batch has no room
    // for others.
    if (first.key.empty() || first.rows >= limit) return calls;
    int64_t rows = first.rows;
    const auto deadline = first.enqueued + std::chrono::microseconds(options_.max_queue_delay_us);
    for (;;) {
        // Passes over calls that do not fit and goes on behind them. With a limit of 8, a first
        // call of 3 rows and queued calls of 4, 2 and 1 with its key: 4 makes 7, 2 would make 9
        // and stays queued, 1 makes 8 and ends the search.
        for (auto it = queue_.begin(); it != queue_.end() && rows < limit;) {
            if ((*it)->key == first.key && rows + (*it)->rows <= limit) {
                rows += (*it)->rows;
                calls.push_back(std::move(*it));
                it = queue_.erase(it);
            } else {
                ++it;
            }
        }
        const int64_t idle = static_cast<int64_t>(handles_.size()) - busy_;
        if (Clock::now() >= deadline || closing_ ||
            !waits_for_company(rows, limit, options_.max_queue_delay_us, arriving_.load(), idle)) {
            return calls;
        }
        // The count tells submit() and serve() that someone needs waking. wait_until() releases
        // mutex_, so calls can be queued meanwhile; after a wake the queue is scanned again, which
        // makes spurious wakes harmless.
        ++fillers_;
        filling_.wait_until(lock, deadline);
        --fillers_;
    }
}

void NativeModel::run(int64_t handle, CallList& calls, void*& thread_state) {
    const auto started = Clock::now();
    std::vector<double> waited;
    int64_t rows = 0;
    for (const auto& call : calls) {
        waited.push_back(seconds_between(call->enqueued, started));
        rows += call->rows;
    }
    const int stage = calls.front()->stage;
    statistics_->queued_calls(stage, waited);
    // The engine time, measured from started, thus includes the wait for the interpreter lock.
    PyEval_RestoreThread(static_cast<PyThreadState*>(thread_state));
    std::vector<Outcome> outcomes = run_merged(handle, calls);
    thread_state = PyEval_SaveThread();
    statistics_->engine_call(stage, seconds_between(started, Clock::now()), rows,
                             static_cast<int64_t>(calls.size()));
    for (size_t i = 0; i < calls.size(); ++i) calls[i]->done(outcomes[i]);
}

Outcome NativeModel::engine_call(int64_t handle, int stage,
                                 const std::vector<const InputTensor*>& inputs,
                                 const std::vector<std::string>* merged, int64_t rows) {
    std::vector<orlith_tensor> in(inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        const InputTensor& input = *inputs[i];
        orlith_tensor& tensor = in[i];
        std::memset(&tensor, 0, sizeof tensor);
        tensor.data = const_cast<char*>(merged ? (*merged)[i].data() : input.data());
        tensor.bytes = static_cast<int64_t>(merged ? (*merged)[i].size() : input.bytes());
        tensor.rank = static_cast<int32_t>(input.shape.size());
        // The rank is not checked here; ModelInfer refuses inputs beyond ORLITH_MAX_RANK before
        // they are queued.
        for (size_t d = 0; d < input.shape.size(); ++d) tensor.shape[d] = input.shape[d];
        if (merged) tensor.shape[0] = rows;
    }
    const size_t output_count = stages_[static_cast<size_t>(stage)].outputs.size();
    std::vector<orlith_tensor> out(output_count);
    std::memset(out.data(), 0, output_count * sizeof(orlith_tensor));
    std::vector<std::string> buffers(output_count);
    const int32_t status = api_.process(handle, stage, in.data(), static_cast<int32_t>(in.size()),
                                        out.data(), static_cast<int32_t>(output_count),
                                        allocate_output, &buffers);
    Outcome outcome;
    if (status != ORLITH_OK) {
        outcome.failure = RequestFailure{400, "inference failed with status " +
                                                  std::to_string(status) +
                                                  " (the server's log says why)"};
        return outcome;
    }
    outcome.outputs.resize(output_count);
    for (size_t i = 0; i < output_count; ++i) {
        OutputTensor& output = outcome.outputs[i];
        output.dtype = out[i].dtype;
        output.shape.assign(out[i].shape, out[i].shape + out[i].rank);
        output.data = std::move(buffers[i]);
        // run_merged() derives the bytes per row from this length, so it has to be the final size,
        // not the size asked of allocate_output().
        output.data.resize(static_cast<size_t>(out[i].size));
    }
    return outcome;
}

std::vector<Outcome> NativeModel::run_merged(int64_t handle, CallList& calls) {
    auto alone = [&](const Call& call) {
        std::vector<const InputTensor*> inputs;
        for (const auto& input : call.inputs) inputs.push_back(&input);
        return engine_call(handle, call.stage, inputs, nullptr, call.rows);
    };
    std::vector<Outcome> outcomes;
    if (calls.size() == 1) {
        outcomes.push_back(alone(*calls.front()));
        return outcomes;
    }
    const Call& first = *calls.front();
    std::vector<std::string> merged(first.inputs.size());
    int64_t rows = 0;
    for (const auto& call : calls) rows += call->rows;
    for (size_t i = 0; i < merged.size(); ++i) {
        size_t bytes = 0;
        for (const auto& call : calls) bytes += call->inputs[i].bytes();
        merged[i].reserve(bytes);
        // The same call order for every input keeps row n of each merged input with the same
        // request.
        for (const auto& call : calls) merged[i].append(call->inputs[i].data(), call->inputs[i].bytes());
    }
    std::vector<const InputTensor*> shapes;
    for (const auto& input : first.inputs) shapes.push_back(&input);
    Outcome together = engine_call(handle, first.stage, shapes, &merged, rows);
    bool splits = !together.failure;
    for (const auto& output : together.outputs) {
        splits = splits && !output.shape.empty() && output.shape[0] == rows;
    }
    if (splits) {
        size_t offset_rows = 0;
        for (const auto& call : calls) {
            Outcome piece;
            for (const auto& output : together.outputs) {
                // Calls of 2 and 3 rows with a 4-byte output of shape [5,4]: 80 bytes over 5 rows
                // is 16 per row, so the first takes bytes 0 to 31 and the second 48 bytes from 32.
                // The guard avoids dividing by zero when the calls bring no rows.
                const size_t row_bytes = rows ? output.data.size() / static_cast<size_t>(rows) : 0;
                OutputTensor part;
                part.dtype = output.dtype;
                part.shape = output.shape;
                part.shape[0] = call->rows;
                part.data.assign(output.data, offset_rows * row_bytes,
                                 static_cast<size_t>(call->rows) * row_bytes);
                piece.outputs.push_back(std::move(part));
            }
            offset_rows += static_cast<size_t>(call->rows);
            outcomes.push_back(std::move(piece));
        }
        return outcomes;
    }
    // No answer may hold rows of another request: each runs alone, and gets its own error.
    for (const auto& call : calls) outcomes.push_back(alone(*call));
    return outcomes;
}

}  // namespace orlith_grpc
