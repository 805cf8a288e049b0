// A guard for a fault of the YAML library (yaml-cpp 0.7, Debian 12): a ',' where a document's top
// node would begin or has just ended (",", "- a\n,", "[a] ,", "--- ,") is never consumed, and
// loading all documents makes empty documents from it forever, growing without bound. Environment
// values and YAML files are loaded that way, so the reader walks the documents first and refuses
// such a text instead of hanging.
#pragma once

#include <optional>
#include <string_view>

#include <yaml-cpp/mark.h>

namespace morvalen::commons::config {

// Where reading the documents of `text` one after the other stops making progress: the mark of
// the document that starts where the previous one did. None when the text reads to its end or
// fails with an ordinary parse error (which loading then reports).
std::optional<YAML::Mark> StuckYamlDocument(std::string_view text);

}  // namespace morvalen::commons::config
