// The reference of bench_fasttext.py: fastText's own prediction loop over the same texts, as the
// `fasttext predict` tool runs it, with the texts already in memory.
// Usage: fasttext_reference MODEL TEXTS K REPEATS; prints the best time of one pass in seconds.
#include <fasttext/fasttext.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    fasttext::FastText model;
    model.loadModel(argv[1]);
    std::ifstream file(argv[2]);
    std::stringstream all;
    all << file.rdbuf();
    const std::string texts = all.str();
    const int k = std::stoi(argv[3]);
    const int repeats = std::stoi(argv[4]);
    double best = 1e30;
    size_t predicted = 0;
    std::vector<std::pair<fasttext::real, std::string>> predictions;
    for (int r = 0; r < repeats; ++r) {
        std::istringstream in(texts);
        const auto start = std::chrono::steady_clock::now();
        size_t lines = 0;
        while (model.predictLine(in, predictions, k, 0.0)) {
            predicted += predictions.size();
            ++lines;
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (took.count() < best) best = took.count();
    }
    std::cout << best << " " << predicted << "\n";
    return 0;
}
