#include "plugins/fasttext/ft_resource.h"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "backends/framework_import.h"
#include "common/log.h"
#include "common/py_ref.h"
#include "model_io/model_reader.h"
#include "plugins/dylink_module.h"
#include "plugins/plugin_discovery.h"

namespace orlith {

namespace py = pybind11;

namespace {

constexpr const char* kProcessName = "C_ft_resource::OnProcess";

// A batch's buffers beyond this are freed after its call (a million texts grow them by about
// 90 MiB, here and in the plug-in); below it they stay, so that ordinary calls allocate nothing.
constexpr size_t kKeptWorkspaceBytes = size_t(4) << 20;

template <typename T>
void release_if_large(std::vector<T>& buffer) {
    if (buffer.capacity() * sizeof(T) > kKeptWorkspaceBytes) std::vector<T>().swap(buffer);
}

// The plug-in takes the threshold as an integer, truncated toward zero; a value outside the int
// range (or NaN) must not make the conversion undefined.
int32_t threshold_as_int(float threshold) {
    if (std::isnan(threshold)) return 0;
    if (threshold >= 2147483647.0f) return std::numeric_limits<int32_t>::max();
    if (threshold <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(threshold);
}

// The stream's functions for the plug-in; nothing may leave them as an exception.
int64_t read_stream(void* source, char* buffer, int64_t size) {
    if (size < 0 || (size > 0 && !buffer)) return -1;
    try {
        return static_cast<model_stream*>(source)->read(buffer, size_t(size));
    } catch (const std::exception&) {
        return -1;
    }
}

int32_t rewind_stream(void* source) {
    try {
        return static_cast<model_stream*>(source)->rewind() ? 0 : -1;
    } catch (const std::exception&) {
        return -1;
    }
}

}  // namespace

C_ft_resource::~C_ft_resource() {
    if (plugin_handle_) {
        ft_slots().ft_destroy(plugin_handle_);
        plugin_handle_ = nullptr;
    }
}

std::vector<std::string> C_ft_resource::get_labels() { return labels_; }

int32_t C_ft_resource::OnCreate(int32_t k, float threshold, int32_t predict_label,
                                int32_t dump_label) {
    k_ = k;
    threshold_ = threshold;
    predict_label_ = predict_label;
    dump_label_ = dump_label;
    log_debug("%s...\n", "C_ft_resource::OnCreate");
    std::string directory;
    if (!find_plugin_directory(kFtPluginKind, directory)) return -1;
    if (!C_dylink_ft::instance().load_module(directory)) {
        log_error("dylink_ft load failed");
        return -1;
    }
    log_debug("vexa-dylink_ft load ok\n");

    log_debug("load model....\n");
    // A plug-in that parses a stream gets the model piece by piece, decrypted on its way: the
    // model is then never whole in memory beside the structures the plug-in builds from it.
    const ft_entry_points& plugin = ft_slots();
    const bool versioned = plugin.interface_major != plugin_abi::kUnversionedMajor;
    const bool new_from_stream = versioned || plugin.ft_new_stream;
    model_stream stream;
    model_buffer model;  // a decrypted model is wiped when OnCreate returns
    if (new_from_stream) {
        if (!stream.open(model_dir, ase, {"aes decode failed"})) return -1;
    } else if (!model.read(model_dir, ase, {"aes decode failed"})) {
        return -1;
    }

    log_debug("config prepare...\n");
    size_t most_inputs = 1;
    for (const C_sub_graph& stage : sub_graphs) most_inputs = std::max(most_inputs, stage.input.size());
    input_pointers_.resize(most_inputs);

    log_debug("ft_new ...\n");
    const plugin_abi::ft_model_stream source{&stream, static_cast<int64_t>(stream.size()),
                                             &read_stream, &rewind_stream};
    int32_t reported_dim = 0;
    plugin_abi::ft_text_list labels{};
    int32_t status;
    if (versioned) {
        plugin_abi::ft_new_config_v2 config{};
        config.model_size = static_cast<int64_t>(stream.size());
        config.stream = &source;
        config.dump_label = dump_label_;
        config.debug = current_log_level() >= 16 ? 1 : 0;
        status = plugin.ft_new_v2(&config, &plugin_handle_);
        reported_dim = config.vector_dim;
        labels = config.labels;
    } else {
        plugin_abi::ft_new_config config{};
        config.model = new_from_stream ? nullptr : model.data();
        config.model_size = static_cast<int32_t>(new_from_stream ? stream.size() : model.size());
        config.reserved = 0;
        config.dump_label = dump_label_;
        config.debug = current_log_level() >= 16 ? 1 : 0;
        config.labels = &labels_;
        status = new_from_stream ? plugin.ft_new_stream(&config, &source, &plugin_handle_)
                                 : plugin.ft_new(&config, &plugin_handle_);
        reported_dim = config.vector_dim;
    }
    const bool made = status == 0;
    if (made && versioned) status = take_labels(labels);
    // Both walks of the plug-in saw one file: a model swapped meanwhile is not taken.
    if (made && new_from_stream && !stream.unchanged()) {
        log_error("%s except %s\n", model_dir.c_str(), "the file changed while the model was read");
        status = -1;
    }
    if (status != 0) {
        if (made) plugin.ft_destroy(plugin_handle_);
        plugin_handle_ = nullptr;
        labels_.clear();
        log_error("ft_new failed");
        return -1;
    }
    log_info("vector_dim %d\n", reported_dim);
    vector_dim_ = reported_dim;
    return 0;
}

int32_t C_ft_resource::take_labels(const plugin_abi::ft_text_list& labels) {
    if (labels.count < 0 || (labels.count > 0 && !labels.items)) {
        log_error("%s the plug-in gave %d labels at %p\n", "C_ft_resource::OnCreate",
                  int(labels.count), static_cast<const void*>(labels.items));
        return -1;
    }
    labels_.clear();
    labels_.reserve(size_t(labels.count));
    for (int32_t i = 0; i < labels.count; ++i) {
        const plugin_abi::ft_text& label = labels.items[i];
        if (label.size < 0 || (label.size > 0 && !label.data)) {
            log_error("%s the plug-in gave label %d without its text\n", "C_ft_resource::OnCreate",
                      int(i));
            return -1;
        }
        labels_.emplace_back(label.data, size_t(label.size));
    }
    return 0;
}

py::object C_ft_resource::empty_outputs(const C_sub_graph& graph) const {
    py::tuple items(graph.output.size());
    for (size_t j = 0; j < graph.output.size(); ++j) {
        if (predict_label_) {
            items[j] = py::list();
        } else {
            const std::vector<py::ssize_t> shape{0, vector_dim_ > 0 ? vector_dim_ : 0};
            items[j] = py::array(py::dtype(graph.output[j].format), shape);
        }
    }
    return std::move(items);
}

bool C_ft_resource::label_rows(size_t output, int32_t batch,
                               std::vector<plugin_abi::ft_label_row>& rows) const {
    rows.clear();
    const void* given = output_pointers_[output];
    if (ft_slots().interface_major == plugin_abi::kUnversionedMajor) {
        const auto* vectors = static_cast<const plugin_abi::ft_label_rows*>(given);
        if (!vectors || vectors->size() != static_cast<size_t>(batch)) return false;
        for (const auto& row : *vectors) rows.push_back({row.data(), int32_t(row.size()), 0});
        return true;
    }
    const auto* table = static_cast<const plugin_abi::ft_label_table*>(given);
    if (!table || table->count != batch || !table->rows) return false;
    for (int32_t r = 0; r < batch; ++r) {
        const plugin_abi::ft_label_row& row = table->rows[r];
        if (row.count < 0 || (row.count > 0 && !row.scores)) return false;
        rows.push_back(row);
    }
    return true;
}

py::object C_ft_resource::label_outputs(const C_sub_graph& graph, int32_t batch) {
    py::tuple items(graph.output.size());
    for (size_t j = 0; j < graph.output.size(); ++j) {
        if (!label_rows(j, batch, rows_)) {
            log_error("%s bad label rows for output %d\n", kProcessName, static_cast<int>(j));
            return py::object();
        }
        py::list texts(rows_.size());
        for (size_t r = 0; r < rows_.size(); ++r) {
            const plugin_abi::ft_label_score* row = rows_[r].scores;
            const auto row_size = static_cast<size_t>(rows_[r].count);
            // The plug-in saw the threshold truncated to an integer (0 for 0.5): the pairs below
            // the configured value are dropped here.
            size_t kept = 0;
            for (size_t p = 0; p < row_size; ++p) kept += row[p].score < threshold_ ? 0 : 1;
            py::list pairs(kept);
            for (size_t p = 0, at = 0; p < row_size; ++p) {
                if (row[p].score < threshold_) continue;
                py::object pair = steal(PyList_New(2));
                if (!pair) throw py::error_already_set();
                // The lists take over the references they are given; a list frees the items it
                // holds, a null one left by a failed conversion too.
                PyList_SET_ITEM(pair.ptr(), 0,
                                PyFloat_FromDouble(static_cast<double>(row[p].label)));
                PyList_SET_ITEM(pair.ptr(), 1,
                                PyFloat_FromDouble(static_cast<double>(row[p].score)));
                if (!PyList_GET_ITEM(pair.ptr(), 0) || !PyList_GET_ITEM(pair.ptr(), 1))
                    throw py::error_already_set();
                PyList_SET_ITEM(pairs.ptr(), Py_ssize_t(at++), hand_over(std::move(pair)));
            }
            PyList_SET_ITEM(texts.ptr(), Py_ssize_t(r), hand_over(std::move(pairs)));
        }
        items[j] = std::move(texts);
    }
    return std::move(items);
}

py::object C_ft_resource::vector_outputs(const C_sub_graph& graph, int32_t batch) const {
    py::tuple items(graph.output.size());
    for (size_t j = 0; j < graph.output.size(); ++j) {
        const auto size = static_cast<size_t>(std::max(output_sizes_[j], 0));
        const auto row = static_cast<py::ssize_t>(size / static_cast<size_t>(batch) / 4);
        py::dtype element(graph.output[j].format);
        // Rows are counted in 4-byte values: a wider element type would read past the data.
        const size_t needed = size_t(batch) * size_t(row) * size_t(element.itemsize());
        if (!output_pointers_[j] || needed > size) {
            log_error("%s output %d: %zu bytes of %s do not fit the %zu bytes given\n", kProcessName,
                      static_cast<int>(j), needed, graph.output[j].dtype_name.c_str(), size);
            return py::object();
        }
        const std::vector<py::ssize_t> shape{batch, row};
        py::array output(element, shape);
        std::memcpy(output.mutable_data(), output_pointers_[j], needed);
        items[j] = std::move(output);
    }
    return std::move(items);
}

void C_ft_resource::release_workspace() {
    release_if_large(text_pointers_);
    release_if_large(rows_);
    if (ft_slots().ft_release_workspace) ft_slots().ft_release_workspace(plugin_handle_);
}

bool C_ft_resource::check_input_count(const C_sub_graph& graph, int32_t input_count) const {
    // One input, the batch of texts, in the call and in the stage.
    if (input_count == 1 && graph.input.size() == 1) return true;
    log_bad_input_num(graph, input_count);
    return false;
}

int32_t C_ft_resource::OnProcess(PyObject** result, int32_t stage, int32_t /*input_count*/,
                                 PyObject* const* inputs) {
    const C_sub_graph& graph = sub_graphs[static_cast<size_t>(stage)];
    // Only a sequence of texts gives the plug-in what it reads: one text pointer per element.
    const py::handle input = inputs[0];
    if (PyUnicode_Check(input.ptr()) || PyBytes_Check(input.ptr()) ||
        PyByteArray_Check(input.ptr())) {
        log_error("%s input must be a sequence of texts, not a single text\n", kProcessName);
        return -1;
    }
    // Sequences only: the rows of the result follow the texts, and a set has no order to follow
    // (an iterator would be used up by the call).
    py::object texts;
    if (PySequence_Check(input.ptr())) texts = steal(PySequence_Fast(input.ptr(), ""));
    if (!texts) {
        PyErr_Clear();
        log_error("%s input must be a sequence of texts\n", kProcessName);
        return -1;
    }
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(texts.ptr());
    if (count > std::numeric_limits<int32_t>::max()) {
        log_error("%s too many texts: %lld\n", kProcessName, static_cast<long long>(count));
        return -1;
    }
    const auto batch = static_cast<int32_t>(count);
    // However the call ends, what it grew is looked at once it is done.
    struct release_after {
        C_ft_resource& engine;
        ~release_after() { engine.release_workspace(); }
    } release{*this};
    PyObject** items = PySequence_Fast_ITEMS(texts.ptr());
    text_pointers_.resize(size_t(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (!PyUnicode_Check(items[i])) {
            log_error("%s input %lld is not a text\n", kProcessName, static_cast<long long>(i));
            return -1;
        }
        // The UTF-8 form is cached in the text object, which the sequence keeps alive.
        const char* text = PyUnicode_AsUTF8AndSize(items[i], nullptr);
        if (!text) {
            print_pending_error();
            log_error("%s input %lld is not valid UTF-8\n", kProcessName, static_cast<long long>(i));
            return -1;
        }
        text_pointers_[size_t(i)] = text;
    }
    if (batch == 0) {
        *result = hand_over(empty_outputs(graph));
        return 0;
    }
    input_pointers_.resize(1);
    input_pointers_[0] = text_pointers_.data();
    const size_t outputs = graph.output.size();
    output_pointers_.assign(outputs, nullptr);
    output_sizes_.assign(outputs, 0);
    py::object built;
    if (predict_label_) {
        const ft_entry_points& plugin = ft_slots();
        const auto process_label = plugin.interface_major == plugin_abi::kUnversionedMajor
                                       ? plugin.ft_process_label
                                       : plugin.ft_process_label_v2;
        const int32_t status =
            process_label(plugin_handle_, input_pointers_.data(), 1, batch, output_pointers_.data(),
                          k_, threshold_as_int(threshold_));
        if (status != 0) return status;
        built = label_outputs(graph, batch);
    } else {
        const int32_t status = ft_slots().ft_process(plugin_handle_, input_pointers_.data(), 1,
                                                     batch, output_pointers_.data(),
                                                     output_sizes_.data());
        if (status != 0) return status;
        built = vector_outputs(graph, batch);
    }
    if (!built) return -1;
    *result = hand_over(std::move(built));
    return 0;
}

}  // namespace orlith
