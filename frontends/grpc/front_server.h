// The native gRPC server of the inference protocol. ModelInfer for the models in its table (every
// tensor numeric) is decoded, batched, run and encoded here; ServerLive and ServerReady answer
// here; every other call, and ModelInfer of a model outside the table, is forwarded to the
// Python binding's handlers on the server's event loop, as the serialized request, and answered
// with what they return. So model control, the extensions and the index keep one implementation.
#pragma once

#include <grpcpp/grpcpp.h>

#include <pybind11/pybind11.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include "batcher.h"
#include "grpc_service.grpc.pb.h"

namespace orlith_grpc {

struct ServerSettings {
    std::string library_path;
    std::string address;
    int64_t max_request_bytes = 64 << 20;
    int64_t max_concurrent_calls = 1000;
    int64_t memory_bytes = 1 << 30;
    bool shared_port = false;
    std::optional<std::pair<std::string, std::string>> tls;  // (private key, certificate chain)
    std::vector<double> duration_bounds;
    std::vector<double> batch_bounds;
};

// A call in hand until it is answered, once: by its handler, an engine thread, the event loop or
// the shutdown, whichever comes first; the others find it claimed.
class PendingCall {
public:
    PendingCall(grpc::ServerUnaryReactor* reactor, class FrontServer* server, int64_t cost)
        : reactor_(reactor), server_(server), cost_(cost) {}
    virtual ~PendingCall() = default;
    bool claim() { return !claimed_.exchange(true); }
    // After claim(): answers the call and gives back what it held of the limits.
    void finish(const grpc::Status& status);
    void set_cost(int64_t cost) { cost_ = cost; }

private:
    grpc::ServerUnaryReactor* reactor_;
    FrontServer* server_;
    int64_t cost_;
    std::atomic<bool> claimed_{false};
};

class FrontServer {
public:
    // forward(method, request bytes, finish) hands a call to Python, which calls
    // finish(code, message, response bytes) once; failed(model, version, status, message) logs and
    // counts a failed ModelInfer. Both are called with the interpreter lock taken.
    FrontServer(ServerSettings settings, pybind11::object forward, pybind11::object failed);
    ~FrontServer();

    int port() const { return port_; }

    // Serves ModelInfer of the model natively from now on (model null: forwards it again). The
    // model it replaces runs what it has queued before this returns. Called without the
    // interpreter lock.
    void set_model(const std::string& name, std::shared_ptr<NativeModel> model);
    // The statistics the model's native side keeps (the same across reloads).
    std::shared_ptr<ModelStatistics> statistics_of(const std::string& name);
    const EngineApi& api() const { return api_; }

    // Stops taking calls; waits up to grace seconds for those in hand. Called without the
    // interpreter lock.
    void stop(double grace);

    // The native side's counts in the shape of the Python metrics' snapshot. Called with the
    // interpreter lock.
    pybind11::dict snapshot();

    // The limits' accounts, given back by PendingCall::finish.
    void call_done(int64_t cost);

private:
    class Service;
    friend class Service;

    std::shared_ptr<NativeModel> model(const std::string& name);
    bool enter();
    bool reserve(int64_t cost);
    // deliver(answer bytes) writes the Python handler's answer into the call's response; false
    // when they do not make one.
    void forward(const std::string& method, std::string request,
                 std::function<bool(std::string&)> deliver, std::shared_ptr<PendingCall> call);
    void report_failure(const std::string& model, const std::string& version,
                        const RequestFailure& failure);
    void untrack(PendingCall* call);

    ServerSettings settings_;
    EngineApi api_;
    pybind11::object forward_;
    pybind11::object failed_;
    std::unique_ptr<Service> service_;
    std::unique_ptr<grpc::Server> server_;
    int port_ = 0;

    std::shared_mutex models_mutex_;
    std::map<std::string, std::shared_ptr<NativeModel>> models_;
    std::map<std::string, std::shared_ptr<ModelStatistics>> statistics_;

    std::atomic<int64_t> calls_{0};
    std::atomic<int64_t> bytes_{0};
    std::mutex forwarded_mutex_;
    std::map<PendingCall*, std::shared_ptr<PendingCall>> forwarded_;
    std::atomic<bool> stopped_{false};
};

}  // namespace orlith_grpc
