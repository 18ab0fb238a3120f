// libFuzzer target: the documents index parser. Whatever parses must write
// back to bytes that parse to the same entries.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "docs/library.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = app::parse_document_index(text);
    if (!parsed) return 0;
    auto again = app::parse_document_index(app::serialize_document_index(*parsed));
    if (!again || *again != *parsed) std::abort();
    return 0;
}
