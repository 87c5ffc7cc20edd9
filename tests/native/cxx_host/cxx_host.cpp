// A C++ host of the library, written against orlith.hpp alone. Commands:
//
//   describe CONFIG                 the stages and their nodes: "stages N", then
//                                   "node STAGE in|out NAME DTYPE shaped|unshaped DIMS"
//   run CONFIG STAGE named|positional OUTDIR NAME:DTYPE:DIMS:FILE...
//                                   one call, by name (a std::map) or by position (a std::vector,
//                                   in the order given); prints "output NAME DTYPE DIMS BYTES" and
//                                   writes OUTDIR/NAME.bin for each output
//   errors CONFIG                   the refusals on a stage a + b = c over float32 [None, 3]:
//                                   "error CASE status [what()]" each, then one good call
//
// CONFIG is a file holding the configuration text; DIMS are the dimensions joined by "x" ("-"
// for a scalar). A failure the program did not expect ends it with status 1.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "orlith.hpp"

namespace {

std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot open " + path);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string dims_text(const std::vector<int64_t>& dims) {
    if (dims.empty()) return "-";
    std::string text;
    for (int64_t dim : dims) text += (text.empty() ? "" : "x") + std::to_string(dim);
    return text;
}

std::vector<int64_t> parse_dims(const std::string& text) {
    std::vector<int64_t> dims;
    if (text == "-") return dims;
    std::stringstream words(text);
    for (std::string word; std::getline(words, word, 'x');) dims.push_back(std::stoll(word));
    return dims;
}

void describe(const std::string& config) {
    orlith::Engine engine(config);
    std::cout << "stages " << engine.stage_count() << "\n";
    for (int32_t stage = 0; stage < engine.stage_count(); ++stage) {
        for (const char* side : {"in", "out"}) {
            const auto& nodes = side[0] == 'i' ? engine.inputs(stage) : engine.outputs(stage);
            for (const orlith::Node& node : nodes) {
                std::cout << "node " << stage << " " << side << " " << node.name << " "
                          << node.dtype << " " << (node.has_shape ? "shaped " : "unshaped ")
                          << dims_text(node.shape) << "\n";
            }
        }
    }
}

void print_output(const std::string& folder, const std::string& name, const orlith::Tensor& out) {
    std::cout << "output " << name << " " << out.dtype() << " " << dims_text(out.shape()) << " "
              << out.bytes() << "\n";
    std::ofstream file(folder + "/" + name + ".bin", std::ios::binary);
    file.write(static_cast<const char*>(out.raw()), std::streamsize(out.bytes()));
}

void run(const std::string& config, int32_t stage, const std::string& form,
         const std::string& folder, const std::vector<std::string>& words) {
    orlith::Engine engine(config);
    std::vector<std::string> names, data;
    std::vector<orlith::Tensor> tensors;
    data.reserve(words.size());  // the views point into these strings
    for (const std::string& word : words) {
        std::stringstream fields(word);
        std::string name, dtype, dims, file;
        std::getline(fields, name, ':');
        std::getline(fields, dtype, ':');
        std::getline(fields, dims, ':');
        std::getline(fields, file);
        data.push_back(read_file(file));
        names.push_back(name);
        tensors.push_back(
            orlith::Tensor::view(data.back().data(), std::stoi(dtype), parse_dims(dims)));
    }
    if (form == "named") {
        std::map<std::string, orlith::Tensor> inputs;
        for (size_t i = 0; i < names.size(); ++i) inputs.emplace(names[i], tensors[i]);
        for (const auto& output : engine.run(stage, inputs)) {
            print_output(folder, output.first, output.second);
        }
    } else {
        const std::vector<orlith::Tensor> outputs = engine.run(stage, tensors);
        for (size_t i = 0; i < outputs.size(); ++i) {
            print_output(folder, engine.outputs(stage)[i].name, outputs[i]);
        }
    }
}

template <class Body>
void expect_error(const char* name, Body&& body) {
    try {
        body();
        std::cout << "error " << name << " none\n";
    } catch (const orlith::Error& error) {
        std::cout << "error " << name << " " << error.status() << " [" << error.what() << "]\n";
    }
}

void errors(const std::string& config) {
    orlith::Engine engine(config);
    const float a[3] = {1, 2, 3}, b[3] = {10, 20, 30};
    const double wide[3] = {1, 2, 3};
    const auto ta = orlith::Tensor::view(a, {1, 3}), tb = orlith::Tensor::view(b, {1, 3});
    using named = std::map<std::string, orlith::Tensor>;
    expect_error("missing", [&] { engine.run(0, named{{"a", ta}}); });
    expect_error("unknown", [&] { engine.run(0, named{{"a", ta}, {"b", tb}, {"q", ta}}); });
    expect_error("type", [&] {
        engine.run(0, named{{"a", orlith::Tensor::view(wide, {1, 3})}, {"b", tb}});
    });
    expect_error("bytes", [&] { engine.run(0, {orlith::Tensor::view(a, {1, 2}), tb}); });
    expect_error("stage", [&] { engine.run(5, {ta, tb}); });
    expect_error("count", [&] { engine.run(0, {ta}); });
    expect_error("nodes", [&] { engine.inputs(-1); });
    expect_error("config", [] { orlith::Engine("{'model_dir': 1 +}"); });
    expect_error("model", [] {
        orlith::Engine(
            "{'model_dir': '/nonexistent/model.onnx', 'engine': 1, 'device_id': -1, "
            "'graph': [{'input': [{'node': 'a', 'dtype': 'float32', 'shape': [None, 3]}], "
            "'output': [{'node': 'c', 'dtype': 'float32', 'shape': [None, 3]}]}]}");
    });
    auto outputs = engine.run(0, named{{"a", ta}, {"b", tb}});
    expect_error("element", [&] { outputs.at("c").data<double>(); });
    const float* c = outputs.at("c").data<float>();
    std::cout << "good " << dims_text(outputs.at("c").shape()) << " " << c[0] << " " << c[1] << " "
              << c[2] << "\n";
    // Results own their elements: a copy outlives the engine's next call, a move keeps them.
    orlith::Tensor kept = outputs.at("c");
    engine.run(0, named{{"a", tb}, {"b", tb}});
    orlith::Engine moved = std::move(engine);
    expect_error("moved", [&] { engine.run(0, {ta, tb}); });
    std::cout << "kept " << kept.data<float>()[2] << " owns " << kept.owns_data() << " engine "
              << (moved.handle() > 0) << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: cxx_host describe|run|errors CONFIG ...\n";
        return 2;
    }
    const std::string command = argv[1];
    try {
        orlith::Runtime runtime;
        const std::string config = read_file(argv[2]);
        if (command == "describe") {
            describe(config);
        } else if (command == "run" && argc >= 6) {
            run(config, std::stoi(argv[3]), argv[4], argv[5],
                std::vector<std::string>(argv + 6, argv + argc));
        } else if (command == "errors") {
            errors(config);
        } else {
            std::cerr << "cxx_host: bad command " << command << "\n";
            return 2;
        }
    } catch (const std::exception& error) {
        std::cout.flush();
        std::cerr << "cxx_host: " << error.what() << "\n";
        return 1;
    }
    std::cout.flush();
    return 0;
}
