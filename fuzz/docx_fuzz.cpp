// libFuzzer target: DOCX text extraction over arbitrary archive bytes.
#include <cstdint>
#include <string_view>

#include "docs/extract.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // A small cap keeps each run quick; the cap's own path gets exercised too.
    auto text = app::extract_docx_text(bytes, 1 << 20);
    if (text) (void)app::normalize_document_text(*text);
    return 0;
}
