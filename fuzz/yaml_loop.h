// Known fault of the YAML library (yaml-cpp 0.7, Debian 12): a ',' where a document's top node
// would begin or has just ended (",", "- a\n,", "[a] ,", "--- ,") is never consumed, and loading
// all documents makes empty documents from it forever, growing without bound. The loader reads
// environment values and YAML files that way, so such a text hangs the load.
#pragma once

#include <string_view>

namespace morvalen::fuzz {

// True when reading the documents of `text` one after the other stops making progress.
bool YamlDocumentsLoop(std::string_view text);

}  // namespace morvalen::fuzz
