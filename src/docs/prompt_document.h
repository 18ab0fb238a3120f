#pragma once
// One piece of document material for a prompt: a whole document or a passage
// of one, with the name of the document it came from.
#include <string>

namespace app {

struct PromptDocument {
    std::string name;
    std::string text;
};

}  // namespace app
