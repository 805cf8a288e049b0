/*
 * Parses a text document by document with a handler that ignores content and compares only start
 * positions. A document starting where the previous one did means the parser consumed nothing, so
 * the answer is true; running out of documents gives false.
 */
#include "fuzz/yaml_loop.h"

#include <sstream>
#include <string>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

namespace morvalen::fuzz {
namespace {

// Notes where each document starts; two documents cannot start at the same byte.
class DocumentStarts : public YAML::EventHandler {
 public:
  bool stuck() const { return stuck_; }

  void OnDocumentStart(const YAML::Mark& mark) override {
    // The first document has no predecessor to compare with; once set, stuck_ stays set for the
    // handler's life.
    if (seen_ && mark.pos == last_) stuck_ = true;
    seen_ = true;
    last_ = mark.pos;
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}

 private:
  bool seen_ = false;
  bool stuck_ = false;
  int last_ = -1;
};

}  // namespace

bool YamlDocumentsLoop(std::string_view text) {
  std::istringstream in{std::string(text)};
  try {
    YAML::Parser parser(in);
    DocumentStarts starts;
    // Every document takes at least one byte.
    for (size_t documents = 0; documents <= text.size() + 1; ++documents) {
      if (!parser.HandleNextDocument(starts)) return false;
      if (starts.stuck()) return true;
    }
    // Reached only after text.size() + 2 documents, for example 5 from a 3-byte text, more than
    // its bytes can account for.
    return true;
  } catch (const YAML::Exception&) {
    // A parse error ends the reading, so malformed text counts as finished, not looping.
    return false;
  }
}

}  // namespace morvalen::fuzz
