// libFuzzer target: DOCX text extraction over arbitrary archive bytes, and
// the body XML reader over the bytes themselves when they are no archive.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "docs/extract.h"
#include "modules/docx_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (bytes.substr(0, 2) == "PK") {
        // A small cap keeps each run quick; the cap's own path gets exercised too.
        auto text = app::extract_docx_text(bytes, 1 << 20);
        if (text) (void)app::normalize_document_text(*text);
        return 0;
    }
    // Small and uneven pieces, so that tokens straddle every refill.
    size_t at = 0, turn = 0;
    auto text = app::docx_body_text([&](char* buffer, size_t len) -> app::Result<size_t> {
        size_t n = std::min({len, bytes.size() - at, size_t{1} + (turn++ * 7) % 13});
        std::memcpy(buffer, bytes.data() + at, n);
        at += n;
        return n;
    });
    (void)text;
    return 0;
}
