/*
 * Serves the gRPC inference service, running ModelInfer natively for the models it holds and
 * passing the other work to a Python callable. A native call is counted by enter(), parsed,
 * charged to the memory budget by reserve(), decoded and submitted to its NativeModel, whose
 * engine thread later encodes the answer and finishes it. Calls for Python go through forward()
 * and wait in forwarded_ for their callback. Whoever answers must win claim() first, and finish()
 * then returns the count and the bytes. stop() ends the gRPC server before it closes the models,
 * because calls in hand still need their engines.
 */
#include "front_server.h"

#include <malloc.h>

#include <climits>
#include <future>
#include <random>

namespace py = pybind11;

namespace orlith_grpc {

namespace {

// The statuses of the Python binding's errors, as it maps them.
grpc::StatusCode code_of(int status) {
    // A failed engine run arrives as 400 and becomes INVALID_ARGUMENT, a full queue or a closing
    // model as 503 and UNAVAILABLE, an exhausted memory budget as 413 and RESOURCE_EXHAUSTED.
    switch (status) {
        case 400: return grpc::StatusCode::INVALID_ARGUMENT;
        case 403: return grpc::StatusCode::PERMISSION_DENIED;
        case 404: return grpc::StatusCode::NOT_FOUND;
        case 413: return grpc::StatusCode::RESOURCE_EXHAUSTED;
        case 503: return grpc::StatusCode::UNAVAILABLE;
        default: return grpc::StatusCode::INTERNAL;
    }
}

// A version names a stage as a decimal of at most 18 ASCII digits; anything else is left to the
// Python side, which answers it with its own message.
std::optional<int> stage_of(const NativeModel& model, const std::string& version) {
    if (version.empty()) return 0;
    // Eighteen nines still fit in an int64_t, so the sum below cannot overflow.
    if (version.size() > 18) return std::nullopt;
    int64_t number = 0;
    for (char c : version) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + (c - '0');
    }
    // Compared before the narrowing to int; callers index stages() with the result without another
    // check.
    if (number >= static_cast<int64_t>(model.stages().size())) return std::nullopt;
    return static_cast<int>(number);
}

// A random (version 4) UUID, as the Python binding gives a request without an id; from a
// generator of the thread's own, as an id must be unique, not secret.
std::string new_request_id() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    uint64_t high = generator(), low = generator();
    // Bits 12 to 15 become 4, the version, which is the first digit of the third group. The next
    // line sets the top two bits of low to binary 10, the variant, so the fourth group starts with
    // 8, 9, a or b.
    high = (high & ~0xf000ULL) | 0x4000ULL;
    low = (low & ~(3ULL << 62)) | (2ULL << 62);
    static const char* hex = "0123456789abcdef";
    std::string text;
    // Writes one hex digit per 4 bits, from the higher shift down to the lower: 60 down to 32
    // gives 8 digits. The five groups have 8, 4, 4, 4 and 12.
    auto put = [&](uint64_t value, int from, int to) {
        for (int shift = from; shift >= to; shift -= 4) text += hex[(value >> shift) & 15];
    };
    put(high, 60, 32);
    text += '-';
    put(high, 28, 16);
    text += '-';
    put(high, 12, 0);
    text += '-';
    put(low, 60, 48);
    text += '-';
    put(low, 44, 0);
    return text;
}

constexpr size_t kMaxRank = ORLITH_MAX_RANK;
// A call that held this much (a message of 4 MiB) hands the freed heap back to the system.
constexpr int64_t kTrimAfterBytes = 8 << 20;
// Set while a trimming thread runs, so that a burst of large calls starts one thread, not one per
// call.
std::atomic<bool> trimming{false};

}  // namespace

void PendingCall::finish(const grpc::Status& status) {
    // The accounts are settled before Finish(): once the call is finished, the shutdown no longer
    // waits for it and the server may be destroyed. Callers claim() the call first, so that it is
    // finished once.
    server_->call_done(cost_);
    reactor_->Finish(status);
}

// Relies on the service naming its messages after the method, as in ModelReadyRequest; the
// method's name as text is also what the Python side receives.
#define ORLITH_FORWARDED(Method)                                                              \
    grpc::ServerUnaryReactor* Method(grpc::CallbackServerContext* context,                    \
                                     const inference::Method##Request* request,               \
                                     inference::Method##Response* response) override {        \
        return forwarded(#Method, context, *request, response);                               \
    }

namespace {

// ModelInfer takes its message as bytes, so that one that does not parse gets an answer of its
// own, and one for the Python side goes there as it came.
using ServiceBase = inference::GRPCInferenceService::WithRawCallbackMethod_ModelInfer<
    inference::GRPCInferenceService::CallbackService>;

// A ModelInfer call's messages, held until it is answered.
struct InferExchange {
    inference::ModelInferRequest request;
    inference::ModelInferResponse response;
};

std::string bytes_of(const grpc::ByteBuffer& buffer) {
    std::vector<grpc::Slice> slices;
    std::string bytes;
    // A buffer that cannot be dumped yields an empty string, not an error.
    if (!buffer.Dump(&slices).ok()) return bytes;
    bytes.reserve(buffer.Length());
    for (const auto& slice : slices) {
        bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    }
    return bytes;
}

}  // namespace

// Its methods run on grpc's threads and return the reactor without waiting for an engine or for
// Python to answer; the reply is sent later through PendingCall::finish().
class FrontServer::Service final : public ServiceBase {
public:
    explicit Service(FrontServer& server) : server_(server) {}

    grpc::ServerUnaryReactor* ServerLive(grpc::CallbackServerContext* context,
                                         const inference::ServerLiveRequest*,
                                         inference::ServerLiveResponse* response) override {
        // Answered without enter(), so a server at its limit of concurrent calls still reports
        // itself alive.
        response->set_live(true);
        auto* reactor = context->DefaultReactor();
        reactor->Finish(grpc::Status::OK);
        return reactor;
    }

    grpc::ServerUnaryReactor* ServerReady(grpc::CallbackServerContext* context,
                                          const inference::ServerReadyRequest*,
                                          inference::ServerReadyResponse* response) override {
        // Also outside the call limit, and without looking at which models are loaded.
        response->set_ready(true);
        auto* reactor = context->DefaultReactor();
        reactor->Finish(grpc::Status::OK);
        return reactor;
    }

    ORLITH_FORWARDED(ModelReady)
    ORLITH_FORWARDED(ServerMetadata)
    ORLITH_FORWARDED(ModelMetadata)
    ORLITH_FORWARDED(ModelConfig)
    ORLITH_FORWARDED(ModelStatistics)
    ORLITH_FORWARDED(RepositoryIndex)
    ORLITH_FORWARDED(RepositoryModelLoad)
    ORLITH_FORWARDED(RepositoryModelUnload)

    grpc::ServerUnaryReactor* ModelInfer(grpc::CallbackServerContext* context,
                                         const grpc::ByteBuffer* wire_request,
                                         grpc::ByteBuffer* wire_response) override {
        const auto started = Clock::now();
        auto* reactor = context->DefaultReactor();
        // enter() has taken its count back on refusal, so no PendingCall may exist yet: finishing
        // one would subtract the count a second time.
        if (!server_.enter()) return refuse_call(reactor);
        // From here each way out has to end in finish(), or the call's place is never given back.
        // The cost stays 0 until memory is reserved.
        auto call = std::make_shared<PendingCall>(reactor, &server_, 0);
        auto exchange = std::make_shared<InferExchange>();
        const inference::ModelInferRequest& request = exchange->request;
        {
            // Deserialize() empties the buffer it reads, and wire_request is still needed for its
            // length and for forwarding.
            grpc::ByteBuffer consumed(*wire_request);  // shares the slices
            const grpc::Status parsed =
                grpc::SerializationTraits<inference::ModelInferRequest>::Deserialize(
                    &consumed, &exchange->request);
            if (!parsed.ok()) {
                fail(*call, request, {400, "the message is not a ModelInferRequest"});
                return reactor;
            }
        }
        // The shared pointer keeps the model alive for this call even if set_model() replaces it
        // meanwhile.
        std::shared_ptr<NativeModel> model = server_.model(request.model_name());
        const std::optional<int> stage =
            model ? stage_of(*model, request.model_version()) : std::nullopt;
        // No stage means either a name without a native model or a version that stage_of() does
        // not accept; Python gets the original bytes in both cases.
        if (!stage) {
            server_.forward("ModelInfer", bytes_of(*wire_request),
                            [wire_response](std::string& answer) {
                                grpc::Slice slice(answer);
                                *wire_response = grpc::ByteBuffer(&slice, 1);
                                return true;
                            },
                            call);
            return reactor;
        }
        // The message is held, and its rows once more when they are merged.
        const int64_t cost = 2 * static_cast<int64_t>(wire_request->Length());
        // Capped so that a message too big for the budget can still run, alone: with a budget of
        // 100 MiB, a 60 MiB message costs 120 and holds 100, which reserve() grants when nothing
        // else is held.
        const int64_t held = std::min(cost, server_.settings_.memory_bytes);
        if (!server_.reserve(held)) {
            fail(*call, request, {413, "the server is busy decoding other requests"});
            return reactor;
        }
        // Recorded after reserve() succeeds, so that finish() gives back exactly what was taken; a
        // call refused above returns 0.
        call->set_cost(held);
        const StageInfo& described = model->stages()[static_cast<size_t>(*stage)];
        // Announced before decoding, so that a batch being filled knows to wait; each path below
        // takes it back exactly once.
        model->arriving(1);
        std::optional<RequestFailure> failure;
        std::vector<size_t> wanted = wanted_outputs(described, request, failure);
        std::vector<InputTensor> inputs;
        if (!failure) inputs = decode_inputs(described, request, failure);
        for (size_t i = 0; !failure && i < inputs.size(); ++i) {
            // engine_call() copies the shape into an orlith_tensor without checking its rank, so
            // the limit has to be enforced before queueing.
            if (inputs[i].shape.size() > kMaxRank) {
                failure = RequestFailure{400, "input " + described.inputs[i].name + ": " +
                                                  std::to_string(inputs[i].shape.size()) +
                                                  " dimensions, at most " +
                                                  std::to_string(kMaxRank) + " are served"};
            }
        }
        if (failure) {
            model->arriving(-1);
            fail(*call, request, *failure);
            return reactor;
        }
        auto engine_call = std::make_unique<Call>();
        engine_call->stage = *stage;
        engine_call->inputs = std::move(inputs);
        model->describe(*engine_call);
        const int stage_number = *stage;
        // The captures keep the request message and the model alive until the engine is done; the
        // decoded inputs may point into that message. wire_response belongs to grpc and is valid
        // until the call is finished.
        engine_call->done = [this, call, model, exchange, wire_response, stage_number,
                             wanted = std::move(wanted), started](Outcome& outcome) mutable {
            const inference::ModelInferRequest& asked = exchange->request;
            if (outcome.failure) {
                fail(*call, asked, *outcome.failure);
                return;
            }
            if (!call->claim()) return;
            inference::ModelInferResponse& response = exchange->response;
            const StageInfo& stage_info = model->stages()[static_cast<size_t>(stage_number)];
            response.set_model_name(model->name());
            response.set_model_version(std::to_string(stage_number));
            // The id has to be read before the swap below, which empties the message that asked
            // refers to.
            response.set_id(asked.id().empty() ? new_request_id() : asked.id());
            // Each copy goes as soon as the next one is made, so that a call holds about what
            // its reservation counts (the message and one copy of it): the parsed request once
            // the engine has run, the outputs once encoded, the response once serialized.
            // Swapping with a new message frees; Clear() would keep the strings' capacity.
            inference::ModelInferRequest().Swap(&exchange->request);
            encode_outputs(stage_info, wanted, outcome.outputs, response);
            std::vector<OutputTensor>().swap(outcome.outputs);
            bool own_buffer = false;
            const grpc::Status written =
                grpc::SerializationTraits<inference::ModelInferResponse>::Serialize(
                    response, wire_response, &own_buffer);
            inference::ModelInferResponse().Swap(&response);
            // Timed from the arrival of the message, so decoding, queueing and encoding are
            // included. Failed calls have returned before this point.
            model->statistics().request_done(
                stage_number, std::chrono::duration<double>(Clock::now() - started).count());
            call->finish(written);
        };
        // Once this succeeds, done may already be running on an engine thread, so exchange must
        // not be touched here any more. After a refusal done never runs, and this thread answers.
        failure = model->submit(std::move(engine_call));
        // Withdrawn after the call is queued, not before, so that a waiting batch does not see a
        // moment with neither a call on its way nor one in the queue.
        model->arriving(-1);
        if (failure) fail(*call, request, *failure);
        return reactor;
    }

private:
    template <typename Request, typename Response>
    grpc::ServerUnaryReactor* forwarded(const char* method, grpc::CallbackServerContext* context,
                                        const Request& request, Response* response) {
        auto* reactor = context->DefaultReactor();
        if (!server_.enter()) return refuse_call(reactor);
        // The message goes to Python in serialized form, and the answer is parsed into grpc's
        // response; if that fails, forward() reports an internal error.
        server_.forward(method, request.SerializeAsString(),
                        [response](std::string& answer) { return response->ParseFromString(answer); },
                        std::make_shared<PendingCall>(reactor, &server_, 0));
        return reactor;
    }

    // As grpc refuses a call beyond the concurrent calls it takes.
    static grpc::ServerUnaryReactor* refuse_call(grpc::ServerUnaryReactor* reactor) {
        reactor->Finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                     "Concurrent RPC limit exceeded!"));
        return reactor;
    }

    void fail(PendingCall& call, const inference::ModelInferRequest& request,
              const RequestFailure& failure) {
        // Claiming first means that a call already answered elsewhere is not reported as a failure
        // too. The report comes before finish(), while the unfinished call still holds up the
        // shutdown.
        if (!call.claim()) return;
        server_.report_failure(request.model_name(), request.model_version(), failure);
        call.finish(grpc::Status(code_of(failure.status), failure.message));
    }

    FrontServer& server_;
};

#undef ORLITH_FORWARDED

// Resolving the library comes first and throws if it is not loaded, so no port is opened for a
// server that could not run a model.
FrontServer::FrontServer(ServerSettings settings, py::object forward, py::object failed)
    : settings_(std::move(settings)),
      api_(EngineApi::resolve(settings_.library_path)),
      forward_(std::move(forward)),
      failed_(std::move(failed)),
      service_(std::make_unique<Service>(*this)) {
    std::shared_ptr<grpc::ServerCredentials> credentials;
    if (settings_.tls) {
        grpc::SslServerCredentialsOptions options;
        // PemKeyCertPair holds the private key and then the certificate chain, so tls->first has
        // to be the key.
        options.pem_key_cert_pairs.push_back({settings_.tls->first, settings_.tls->second});
        credentials = grpc::SslServerCredentials(options);
    } else {
        credentials = grpc::InsecureServerCredentials();
    }
    grpc::ServerBuilder builder;
    // port_ is filled in by BuildAndStart(): the bound port, also when the address asks for any
    // free one, or 0 if binding failed.
    builder.AddListeningPort(settings_.address, credentials, &port_);
    builder.RegisterService(service_.get());
    // grpc takes an int here, so a limit of 3 GiB becomes INT_MAX instead of wrapping to a
    // negative number.
    builder.SetMaxReceiveMessageSize(
        static_cast<int>(std::min<int64_t>(settings_.max_request_bytes, INT_MAX)));
    builder.SetMaxSendMessageSize(INT_MAX);
    // grpc shares ports by default; only workers that mean to share one do.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, settings_.shared_port ? 1 : 0);
    // What grpc itself holds of the messages it receives counts against the memory budget.
    grpc::ResourceQuota quota("orlith-serve");
    quota.Resize(static_cast<size_t>(settings_.memory_bytes));
    builder.SetResourceQuota(quota);
    {
        py::gil_scoped_release release;  // grpc's threads start here
        server_ = builder.BuildAndStart();
    }
    if (!server_ || port_ == 0) {
        // A constructor that throws gets no destructor call, so stop() would not run and the
        // server is shut down here.
        if (server_) server_->Shutdown();
        throw std::runtime_error("cannot listen on " + settings_.address);
    }
}

FrontServer::~FrontServer() {
    // stop() waits for calls and engine threads that need the interpreter lock, so it is released
    // if this thread holds it; releasing it without holding it would be an error.
    if (PyGILState_Check()) {
        py::gil_scoped_release release;
        stop(0.0);
    } else {
        stop(0.0);
    }
}

bool FrontServer::enter() {
    // fetch_add() returns the count before this call: with a limit of 2, callers that see 0 and 1
    // enter, and one that sees 2 undoes its increment. call_done() gives back a granted place.
    if (calls_.fetch_add(1) >= settings_.max_concurrent_calls) {
        --calls_;
        return false;
    }
    return true;
}

bool FrontServer::reserve(int64_t cost) {
    int64_t used = bytes_.load();
    do {
        // An empty budget admits any cost. Otherwise, with 100 allowed and 70 used, a cost of 40
        // is refused and 30 fits. A failed exchange reloads used, so the check is repeated against
        // the current value.
        if (used > 0 && used + cost > settings_.memory_bytes) return false;
    } while (!bytes_.compare_exchange_weak(used, used + cost));
    return true;
}

void FrontServer::call_done(int64_t cost) {
    bytes_ -= cost;
    --calls_;
    // As the Python budget does after a large request: the allocator would keep the freed
    // message resident, uncounted, beside the next calls' reservations. On a thread of its
    // own, as trimming a large heap takes milliseconds.
    if (cost >= kTrimAfterBytes && !trimming.exchange(true)) {
        // Detached, as it touches only the global flag and nothing of the server, which it may
        // therefore outlive.
        std::thread([] {
            malloc_trim(0);
            trimming = false;
        }).detach();
    }
}

std::shared_ptr<NativeModel> FrontServer::model(const std::string& name) {
    std::shared_lock<std::shared_mutex> lock(models_mutex_);
    auto found = models_.find(name);
    return found == models_.end() ? nullptr : found->second;
}

std::shared_ptr<ModelStatistics> FrontServer::statistics_of(const std::string& name) {
    std::unique_lock<std::shared_mutex> lock(models_mutex_);
    // Kept by name and apart from models_, so the counts go on when a model is unloaded and loaded
    // again. Looking a name up may insert it, hence the exclusive lock.
    auto& found = statistics_[name];
    if (!found) {
        found = std::make_shared<ModelStatistics>(settings_.duration_bounds,
                                                  settings_.batch_bounds);
    }
    return found;
}

void FrontServer::set_model(const std::string& name, std::shared_ptr<NativeModel> model) {
    std::shared_ptr<NativeModel> old;
    {
        std::unique_lock<std::shared_mutex> lock(models_mutex_);
        auto found = models_.find(name);
        // A null model removes the name. The old one is only moved out here and closed after the
        // lock is released, since close() runs its whole queue and lookups of other models would
        // wait for it.
        if (found != models_.end()) old = std::move(found->second);
        if (model) {
            models_[name] = std::move(model);
        } else {
            models_.erase(name);
        }
    }
    if (old) old->close();
}

void FrontServer::forward(const std::string& method, std::string data,
                          std::function<bool(std::string&)> deliver,
                          std::shared_ptr<PendingCall> call) {
    {
        std::lock_guard<std::mutex> lock(forwarded_mutex_);
        // Tracked before Python hears of the call, so that stop() can answer it if the callback
        // never comes.
        forwarded_[call.get()] = call;
    }
    py::gil_scoped_acquire gil;
    // Python calls this with a gRPC status code, 0 for success, the error text and the serialized
    // answer. It holds the call and its deliver function until Python drops it.
    auto finish = py::cpp_function([this, call, deliver = std::move(deliver)](
                                       int code, const std::string& message, const py::bytes& body) {
        // Copied while the interpreter lock is still held; parsing and finishing below do not need
        // it.
        std::string payload = body;
        py::gil_scoped_release release;
        if (!call->claim()) return;  // answered already, by the shutdown
        untrack(call.get());
        // An error code skips deliver(), so its body is ignored.
        if (code == 0 && !deliver(payload)) {
            call->finish(grpc::Status(grpc::StatusCode::INTERNAL,
                                      "internal error: the answer does not parse"));
            return;
        }
        call->finish(code == 0 ? grpc::Status::OK
                               : grpc::Status(static_cast<grpc::StatusCode>(code), message));
    });
    try {
        forward_(method, py::bytes(data), finish);
    } catch (py::error_already_set& error) {
        // The text is fetched before the interpreter lock is released, as reading a Python
        // exception needs it.
        std::string text = error.what();
        py::gil_scoped_release release;
        // The callable may have used its callback before it raised; then the call is answered and
        // the exception changes nothing.
        if (call->claim()) {
            untrack(call.get());
            call->finish(grpc::Status(grpc::StatusCode::INTERNAL,
                                      "internal error: " + text.substr(0, 200)));
        }
    }
}

void FrontServer::untrack(PendingCall* call) {
    std::lock_guard<std::mutex> lock(forwarded_mutex_);
    // Erasing an absent entry does nothing, which covers calls that stop() has already taken out
    // of the map.
    forwarded_.erase(call);
}

void FrontServer::report_failure(const std::string& model, const std::string& version,
                                 const RequestFailure& failure) {
    // Failures are rare: taking the interpreter lock for each costs nothing that matters.
    py::gil_scoped_acquire gil;
    try {
        // Bytes that are not valid UTF-8 become replacement characters instead of raising, so the
        // failure is still reported.
        failed_(py::str(PyUnicode_DecodeUTF8(model.data(), static_cast<Py_ssize_t>(model.size()),
                                             "replace")),
                py::str(PyUnicode_DecodeUTF8(version.data(),
                                             static_cast<Py_ssize_t>(version.size()), "replace")),
                failure.status, failure.message);
    } catch (py::error_already_set& error) {
        // An error in the Python hook goes no further, and the client still receives the original
        // failure.
        error.discard_as_unraisable("orlith serve: reporting a failed gRPC call");
    }
}

void FrontServer::stop(double grace) {
    // The first caller does the work; a later one, such as the destructor, returns at once.
    if (stopped_.exchange(true)) return;
    if (server_) {
        const auto deadline = std::chrono::system_clock::now() +
                              std::chrono::milliseconds(static_cast<int64_t>(grace * 1000));
        // Shutdown() blocks until the calls in hand are finished, so it gets a thread of its own
        // and leaves this one free to answer the forwarded ones.
        auto stopping = std::async(std::launch::async, [this, deadline] {
            server_->Shutdown(deadline);
        });
        // Forwarded calls the event loop has not answered by then are answered here: the
        // shutdown waits for every call in hand.
        if (stopping.wait_until(deadline + std::chrono::seconds(1)) != std::future_status::ready) {
            std::map<PendingCall*, std::shared_ptr<PendingCall>> left;
            {
                std::lock_guard<std::mutex> lock(forwarded_mutex_);
                // Taken out as a whole so that the calls are finished without the mutex, which a
                // callback in untrack() may want at the same time.
                left.swap(forwarded_);
            }
            for (auto& entry : left) {
                // A late Python callback may be answering the same call; whichever side claims it
                // first sends the reply.
                if (entry.second->claim()) {
                    entry.second->finish(grpc::Status(grpc::StatusCode::UNAVAILABLE,
                                                      "the server is shutting down"));
                }
            }
        }
        // Native calls still running are waited for here, which is why the models are closed
        // afterwards.
        stopping.wait();
    }
    std::map<std::string, std::shared_ptr<NativeModel>> models;
    {
        std::unique_lock<std::shared_mutex> lock(models_mutex_);
        models.swap(models_);
    }
    for (auto& entry : models) entry.second->close();
}

py::dict FrontServer::snapshot() {
    py::dict versions, models, stages;
    py::list gauges;
    std::map<std::string, std::shared_ptr<ModelStatistics>> counted;
    std::map<std::string, std::shared_ptr<NativeModel>> serving;
    {
        std::shared_lock<std::shared_mutex> lock(models_mutex_);
        // Copies of the shared pointers let the models lock go before any Python object is built,
        // so lookups are not held up by a long snapshot.
        counted = statistics_;
        serving = models_;
    }
    auto histogram = [](const Histogram& h) {
        py::list counts;
        for (int64_t c : h.counts()) counts.append(c);
        return py::make_tuple(counts, h.total());
    };
    for (const auto& [name, statistics] : counted) {
        statistics->read([&](const std::map<int, StageCounts>& per_stage, const Histogram& queued,
                             const Histogram& engine, const Histogram& rows,
                             const Histogram& requests) {
            models[py::make_tuple(name, "queued_seconds")] = histogram(queued);
            models[py::make_tuple(name, "engine_seconds")] = histogram(engine);
            models[py::make_tuple(name, "batch_rows")] = histogram(rows);
            models[py::make_tuple(name, "batch_requests")] = histogram(requests);
            for (const auto& [stage, counts] : per_stage) {
                auto key = py::make_tuple(name, stage);
                // A stage whose calls have not completed a request gets no entry in versions,
                // though it does appear in stages.
                if (counts.requests) {
                    versions[key] = py::make_tuple(counts.requests, 0, histogram(counts.durations),
                                                   0.0, counts.last_inference_ms);
                }
                py::dict batches;
                for (const auto& [size, batch] : counts.batches) {
                    batches[py::int_(size)] = py::make_tuple(batch.first, batch.second);
                }
                stages[key] = py::make_tuple(counts.queued, counts.queued_seconds, counts.calls,
                                             counts.call_seconds, counts.rows, batches);
            }
        });
    }
    for (const auto& [name, model] : serving) {
        // Gauges cover the models being served now, while the counters above also include names
        // that have been unloaded. queued() takes the model's mutex with the interpreter lock
        // held, so engine threads must not ask for these two in the opposite order.
        gauges.append(py::make_tuple(name, model->queued(), model->in_flight()));
    }
    py::dict snapshot;
    snapshot["versions"] = versions;
    snapshot["models"] = models;
    snapshot["stages"] = stages;
    snapshot["gauges"] = gauges;
    return snapshot;
}

}  // namespace orlith_grpc
