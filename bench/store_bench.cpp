// Reading the page store at start-up, against the number of keys its file
// holds: all in one object (as a file edited, copied in or damaged may have
// them), and, for comparison, the same number of values in one array.
//   build/bench/store_bench
// Each run loads "vessiront.json" afresh through the facility, as the
// editor's first store load does; the figure to read is the fitted
// time per key ("per_key", flat when the read is linear) and the fitted
// complexity ("store_load_object_BigO"), which should be about N, not N^2.
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "shell/page_store.h"

namespace fs = std::filesystem;
using app::shell::PageStoreFacility;

namespace {

// {"script":"…","settings":{"k0":0,"k1":0,…}} or the same with an array of
// objects, {"script":"…","settings":[{"k0":0},{"k1":0},…]}: the same bytes but
// two brackets per entry, and never more than one key per object.
std::string store_text(int64_t keys, bool as_object) {
    std::string text = "{\"script\":\"# Saved\\n\",\"settings\":";
    text += as_object ? '{' : '[';
    for (int64_t i = 0; i < keys; ++i) {
        if (i) text += ',';
        const std::string member = "\"k" + std::to_string(i) + "\":0";
        text += as_object ? member : "{" + member + "}";
    }
    text += as_object ? "}}" : "]}";
    return text;
}

class StoreFolder {
public:
    StoreFolder() {
        std::string tmpl = (fs::temp_directory_path() / "store-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        dir_ = tmpl;
    }
    ~StoreFolder() {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    void write(const std::string& text) const {
        std::ofstream(dir_ / PageStoreFacility::kFileName, std::ios::binary) << text;
    }
    std::string path() const { return dir_.string(); }

private:
    fs::path dir_;
};

void load_store(benchmark::State& state, bool as_object) {
    const int64_t keys = state.range(0);
    StoreFolder folder;
    const std::string text = store_text(keys, as_object);
    folder.write(text);
    for (auto _ : state) {
        PageStoreFacility store(folder.path());
        auto rid = store.load(PageStoreFacility::kFileName, 300);
        if (!rid) {
            state.SkipWithError(rid.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(*rid);
    }
    state.SetComplexityN(keys);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
    state.counters["file_bytes"] = double(text.size());
    state.counters["per_key"] =
        benchmark::Counter(double(keys), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void store_load_object(benchmark::State& state) { load_store(state, true); }
void store_load_array(benchmark::State& state) { load_store(state, false); }

BENCHMARK(store_load_object)->RangeMultiplier(2)->Range(10000, 1 << 20)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(store_load_array)->RangeMultiplier(2)->Range(10000, 1 << 20)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

int main(int argc, char** argv) {
    // The facility's timers are Qt objects; no event loop runs.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
