// Retrieval over a full library, and PDF import against poppler's pdftotext.
//   build/bench/docs_bench --benchmark_enable_random_interleaving=true --benchmark_repetitions=10
// The library is 50 documents, 2,000,000 characters in all, of English prose
// found on the machine (the licence texts every Debian system carries, and
// Vim's manual where installed), repeated as needed.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "docs/extract.h"
#include "docs/retrieve.h"
#include "docs/text.h"

namespace fs = std::filesystem;
using namespace app;

namespace {

// Times passage retrieval over a library assembled from prose on this machine, and the import of a
// generated PDF next to a pdftotext process on the same file. The library and the PDF are
// function-local statics, built on first use before the timed loop starts and reused by later
// repetitions. A failed Ghostscript run, import or pdftotext call aborts the program, so no time
// is reported for work that didn't happen.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string prose() {
    std::string all;
    for (const char* dir : {"/usr/share/common-licenses", "/usr/share/vim/vim90/doc"}) {
        std::error_code ec;
        std::vector<fs::path> files;
        // With an error code passed in, a missing folder gives an empty range instead of an
        // exception, so the result may be empty.
        for (auto& e : fs::directory_iterator(dir, ec))
            if (e.is_regular_file() && (e.path().extension() == ".txt" || e.path().extension().empty()))
                files.push_back(e.path());
        // Directory order is unspecified; sorting keeps the text, and so the benchmark's input,
        // the same from run to run.
        std::sort(files.begin(), files.end());
        for (auto& f : files) all += decode_utf8_lossy(read_file(f)) + "\n\n";
    }
    return all;
}

const std::vector<StoredDocument>& full_library() {
    static const std::vector<StoredDocument> docs = [] {
        std::string text = prose();
        // Without text the modulo by text.size() below would divide by zero.
        if (text.empty()) std::abort();
        std::vector<StoredDocument> out;
        size_t at = 0;
        for (int d = 0; d < 50; ++d) {
            std::string body;
            while (count_chars(body) < 40000) {
                // Takes up to 4096 bytes, fewer at the end of the text, and then starts over: a
                // text of 10,000 bytes is taken as 4096, 4096 and 1808. A piece that ends inside a
                // character is completed by the next, which continues at the same byte.
                size_t take = std::min<size_t>(4096, text.size() - at);
                body.append(text, at, take);
                at = (at + take) % text.size();
            }
            // Whole characters only, exactly 40,000 of them.
            size_t i = 0, chars = 0;
            // Each round steps over one leading byte and the continuation bytes after it, those of
            // the form 10xxxxxx. An é, stored as C3 A9, moves i by 2 and chars by 1, so i ends on
            // a character boundary.
            while (i < body.size() && chars < 40000) {
                ++i;
                while (i < body.size() && (static_cast<unsigned char>(body[i]) & 0xC0) == 0x80) ++i;
                ++chars;
            }
            body.resize(i);
            out.push_back({std::to_string(d), "doc" + std::to_string(d) + ".txt", chars, body});
        }
        return out;
    }();
    return docs;
}

const char* kQueries[] = {
    "What does the licence say about distributing modified versions?",
    "How do I search and replace across several files with a regular expression?",
    "warranty liability damages",
    "What is the price?",
};

void BM_RetrieveFullLibrary(benchmark::State& state) {
    const auto& docs = full_library();
    const char* query = kQueries[state.range(0)];
    size_t picked = 0;
    for (auto _ : state) {
        auto got = retrieve_passages(docs, query);
        picked = got.size();
        // Keeps the compiler from dropping a result that is otherwise hardly used.
        benchmark::DoNotOptimize(got);
    }
    uint64_t chars = 0;
    for (auto& d : docs) chars += d.chars;
    state.counters["library_chars"] = static_cast<double>(chars);
    state.counters["passages_picked"] = static_cast<double>(picked);
}
// The range 0 to 3 indexes kQueries, so it has to change along with the number of queries there.
BENCHMARK(BM_RetrieveFullLibrary)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// ---- PDF ---------------------------------------------------------------------------

const fs::path& hundred_page_pdf() {
    static const fs::path pdf = [] {
        fs::path dir = fs::temp_directory_path() / "quorvinel-bench-pdf";
        fs::create_directories(dir);
        std::string text = prose();
        std::string ps = "%!PS\n/Times-Roman findfont 10 scalefont setfont\n";
        size_t at = 0;
        for (int page = 0; page < 100; ++page) {
            for (int line = 0; line < 60; ++line) {
                std::string l;
                // The length counts the escaping backslashes too, so a line can reach 96 bytes
                // when the last character needs one.
                while (l.size() < 95) {
                    char c = text[at];
                    at = (at + 1) % text.size();
                    if (c == '\n' || c == '\t') c = ' ';
                    // The position has already moved on, so skipped bytes can't stall the loop.
                    // Only printable ASCII is kept; the bytes of multi-byte characters are
                    // dropped.
                    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) continue;
                    // Parentheses delimit a PostScript string and the backslash escapes in it, so
                    // these three need a backslash of their own.
                    if (c == '(' || c == ')' || c == '\\') l += '\\';
                    l += c;
                }
                ps += "50 " + std::to_string(760 - line * 12) + " moveto (" + l + ") show\n";
            }
            ps += "showpage\n";
        }
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before Ghostscript opens it.
        std::ofstream(dir / "book.ps") << ps;
        std::string cmd = "gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -o '" + (dir / "book.pdf").string() +
                          "' '" + (dir / "book.ps").string() + "' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) std::abort();
        return dir / "book.pdf";
    }();
    return pdf;
}

void BM_ImportPdf100Pages(benchmark::State& state) {
    const fs::path& pdf = hundred_page_pdf();
    size_t chars = 0;
    for (auto _ : state) {
        auto text = extract_document_text(pdf);
        if (!text) std::abort();
        // Counted inside the loop, so the count is a part of the measured import time.
        chars = count_chars(*text);
    }
    state.counters["chars"] = static_cast<double>(chars);
}

void BM_Pdftotext100Pages(benchmark::State& state) {
    const fs::path& pdf = hundred_page_pdf();
    fs::path out = pdf.parent_path() / "book.txt";
    std::string cmd = "pdftotext -enc UTF-8 '" + pdf.string() + "' '" + out.string() + "'";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) std::abort();
}

// Side by side: run with --benchmark_enable_random_interleaving=true
// --benchmark_repetitions=10 so that the two alternate.
BENCHMARK(BM_ImportPdf100Pages)->Unit(benchmark::kMillisecond)->UseRealTime();
// The work is done in a child process, whose CPU time the benchmark's own CPU clock doesn't
// include, so wall time is what counts. It also contains starting the shell and the program.
BENCHMARK(BM_Pdftotext100Pages)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
