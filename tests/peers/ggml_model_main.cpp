// Writes a small whisper.cpp model for the end-to-end tests:
//   ggml_model_writer OUT [WORD]
// With WORD, every utterance transcribes as that word, repeated.
#include <cstdio>
#include <fstream>

#include "support/ggml_model.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: ggml_model_writer OUT [WORD]\n");
        return 2;
    }
    app::test_support::WhisperModelShape shape;
    if (argc > 2) shape.word = argv[2];
    const std::string model = app::test_support::whisper_model(shape);
    std::ofstream out(argv[1], std::ios::binary);
    out.write(model.data(), std::streamsize(model.size()));
    return out ? 0 : 1;
}
