// Retrieval over a full library, in English and in made-up prose of five
// scripts (ASCII, Cyrillic, Greek, CJK, accented Latin), and PDF import
// against poppler's pdftotext, and a DOCX run held inside one reference.
//   build/bench/docs_bench --benchmark_enable_random_interleaving=true --benchmark_repetitions=10
// The library is 50 documents, 2,000,000 characters in all, of English prose
// found on the machine (the licence texts every Debian system carries, and
// Vim's manual where installed), repeated as needed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "docs/extract.h"
#include "docs/retrieve.h"
#include "docs/term_scan.h"
#include "docs/text.h"
#include "modules/docx_xml.h"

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

// ---- the same library in other scripts ---------------------------------------------

// Made-up prose of one script, 50 documents of 40,000 characters and a question
// of 2000, built alike for each script so that only the characters differ: a
// vocabulary of 5000 words of 2 to 9 letters (2 to 4 for CJK), drawn with a
// skew so that some words are common, one in ten capitalised, with commas,
// full stops and line breaks.
struct Script {
    const char* name;
    std::vector<std::string> lower, upper;  // upper empty for a script without case
    int min_len, max_len;
};

std::string utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

std::vector<std::string> letters(char32_t from, char32_t to, std::u32string_view skip = {}) {
    std::vector<std::string> out;
    for (char32_t c = from; c <= to; ++c)
        if (skip.find(c) == std::u32string_view::npos) out.push_back(utf8(c));
    return out;
}

const std::vector<Script>& scripts() {
    static const std::vector<Script> all = [] {
        std::vector<Script> s;
        s.push_back({"ascii", letters('a', 'z'), letters('A', 'Z'), 2, 9});
        s.push_back({"cyrillic", letters(0x430, 0x44F), letters(0x410, 0x42F), 2, 9});
        s.push_back({"greek", letters(0x3B1, 0x3C9, U"\u03C2"), letters(0x391, 0x3A9, U"\u03A2"), 2, 9});
        s.push_back({"cjk", letters(0x4E00, 0x4FFF), {}, 2, 4});
        // Latin letters with accents on about one in three.
        Script latin{"accented-latin", letters('a', 'z'), letters('A', 'Z'), 2, 9};
        for (char32_t c : std::u32string_view(U"\u00E0\u00E1\u00E2\u00E4\u00E7\u00E8\u00E9\u00EA\u00EB\u00ED\u00EE"
                                              U"\u00EF\u00F1\u00F3\u00F4\u00F6\u00FA\u00FB\u00FC\u0161\u017E")) {
            latin.lower.push_back(utf8(c));
            latin.upper.push_back(utf8(c - (c < 0x100 ? 0x20 : 1)));
        }
        s.push_back(latin);
        return s;
    }();
    return all;
}

struct ScriptLibrary {
    std::vector<StoredDocument> docs;
    std::string question;
    size_t bytes = 0;
};

ScriptLibrary script_library(const Script& script) {
    uint64_t x = 0x2545F4914F6CDD1Dull;
    auto next = [&](uint64_t n) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x % n;
    };
    struct Word {
        std::vector<size_t> letters;
    };
    std::vector<Word> vocabulary(5000);
    for (Word& w : vocabulary) {
        size_t len = script.min_len + next(script.max_len - script.min_len + 1);
        for (size_t i = 0; i < len; ++i) w.letters.push_back(next(script.lower.size()));
    }
    // Words until `chars` characters, exactly.
    auto prose = [&](size_t chars) {
        std::string out;
        size_t count = 0, words = 0;
        auto put = [&](const std::string& c) {
            if (count < chars) {
                out += c;
                ++count;
            }
        };
        while (count < chars) {
            // The product of two draws favours the first words of the list.
            const Word& w = vocabulary[next(vocabulary.size()) * next(vocabulary.size()) / vocabulary.size()];
            bool capital = !script.upper.empty() && next(10) == 0;
            for (size_t i = 0; i < w.letters.size(); ++i)
                put(i == 0 && capital ? script.upper[w.letters[i] % script.upper.size()] : script.lower[w.letters[i]]);
            ++words;
            if (words % 80 == 0) {
                put(".");
                put("\n");
            } else if (words % 13 == 0) {
                put(",");
                put(" ");
            } else {
                put(" ");
            }
        }
        return out;
    };
    ScriptLibrary lib;
    for (int d = 0; d < 50; ++d) {
        std::string body = prose(40000);
        lib.bytes += body.size();
        lib.docs.push_back({std::to_string(d), "doc" + std::to_string(d) + ".txt", 40000, std::move(body)});
    }
    lib.question = prose(2000);
    return lib;
}

void BM_RetrieveScript(benchmark::State& state) {
    const Script& script = scripts()[static_cast<size_t>(state.range(0))];
    static std::vector<std::unique_ptr<ScriptLibrary>> made(scripts().size());
    auto& lib = made[static_cast<size_t>(state.range(0))];
    if (!lib) lib = std::make_unique<ScriptLibrary>(script_library(script));
    size_t picked = 0;
    for (auto _ : state) {
        auto got = retrieve_passages(lib->docs, lib->question);
        picked = got.size();
        benchmark::DoNotOptimize(got);
    }
    state.SetLabel(script.name);
    state.counters["library_chars"] = 50 * 40000;
    state.counters["library_bytes"] = static_cast<double>(lib->bytes);
    state.counters["passages_picked"] = static_cast<double>(picked);
}
BENCHMARK(BM_RetrieveScript)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

// The scores of the same libraries with each build of the term scan this
// processor runs (argument 2: 0 the best), as processors without the newer
// vector instructions score them; the passages are cut once, outside.
void BM_ScoreScriptBuild(benchmark::State& state) {
    const Script& script = scripts()[static_cast<size_t>(state.range(0))];
    const auto builds = app::term_scan::kernels();
    const auto b = static_cast<size_t>(state.range(1));
    if (b >= builds.size()) {
        state.SkipWithError("this processor does not run that build");
        return;
    }
    const auto& kernel = builds[b];
    static std::vector<std::unique_ptr<ScriptLibrary>> made(scripts().size());
    auto& lib = made[static_cast<size_t>(state.range(0))];
    if (!lib) lib = std::make_unique<ScriptLibrary>(script_library(script));
    const std::vector<app::Passage> passages = app::passage_candidates(lib->docs);
    std::vector<std::string> terms = kernel.tokenize_terms(lib->question);
    std::sort(terms.begin(), terms.end());
    terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
    size_t scored = 0;
    for (auto _ : state) {
        auto scores = kernel.bm25_scores(passages, terms);
        scored = scores.size();
        benchmark::DoNotOptimize(scores);
    }
    state.SetLabel(std::string(script.name) + " " + kernel.name);
    state.counters["passages_scored"] = static_cast<double>(scored);
}
BENCHMARK(BM_ScoreScriptBuild)->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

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

// A DOCX body whose one run opens a reference and closes it only at its end,
// state.range(0) MiB later: the reader's cost against the run's length.
void BM_DocxRunInsideOneReference(benchmark::State& state) {
    const std::string xml = "<w:t>&" + std::string(static_cast<size_t>(state.range(0)) << 20, 'a') + ";</w:t>";
    for (auto _ : state) {
        size_t at = 0;
        auto text = docx_body_text([&](char* buffer, size_t size) -> Result<size_t> {
            const size_t n = std::min(size, xml.size() - at);
            std::memcpy(buffer, xml.data() + at, n);
            at += n;
            return n;
        });
        if (!text) std::abort();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(xml.size()));
}
BENCHMARK(BM_DocxRunInsideOneReference)->RangeMultiplier(4)->Range(4, 64)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
