// Writes the "1 MB prose, 1% of words edited" case of the word-diff benchmark to DIR/original.txt
// and DIR/proposed.txt for bench/review_bridge, and prints the in-process figures it compares
// against: the diff alone and the diff with its answer's JSON text, best of the repetitions.
// Usage: bench_review_inputs DIR [repetitions]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "diff/word_diff.h"
#include "diff_inputs.h"
#include "lib/json.h"
#include "model/records.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void write(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_review_inputs DIR [repetitions]\n");
        return 2;
    }
    const std::filesystem::path dir(argv[1]);
    const int repetitions = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    for (const auto& c : corvane::bench::diff_cases()) {
        if (c.name != "1 MB prose, 1% of words edited") continue;
        write(dir / "original.txt", c.original);
        write(dir / "proposed.txt", c.proposed);
        double diff = 1e9, answer = 1e9;
        size_t spans = 0, bytes = 0;
        for (int r = 0; r < repetitions; ++r) {
            auto start = Clock::now();
            auto result = corvane::diff::word_diff(c.original, c.proposed);
            diff = std::min(diff, seconds_since(start));
            start = Clock::now();
            auto result2 = corvane::diff::word_diff(c.original, c.proposed);
            std::string text = corvane::diff::spans_json(result2);
            answer = std::min(answer, seconds_since(start));
            spans = result.size();
            bytes = text.size();
        }
        std::printf("{\"diff_s\": %.6f, \"diff_and_json_s\": %.6f, \"spans\": %zu, \"answer_bytes\": %zu}\n", diff,
                    answer, spans, bytes);
        return 0;
    }
    std::fprintf(stderr, "the word-diff benchmark has no 1 MB prose case\n");
    return 1;
}
