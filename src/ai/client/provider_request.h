#pragma once
// One provider request as built: path, headers and JSON body.
#include <string>
#include <utility>
#include <vector>

namespace app::ai {

struct ProviderRequest {
    std::string path;  // with its query, on the provider's host
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // compact JSON, keys in byte order
};

}  // namespace app::ai
