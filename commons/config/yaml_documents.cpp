/*
 * Walks the documents of a YAML text without building any nodes, to find one that starts at the
 * same byte as the document before it. StuckYamlDocument passes a single DocumentStarts to every
 * parse step, because the handler must remember the previous start, and checks its mark after each
 * step.
 */
#include "commons/config/yaml_documents.h"

#include <sstream>
#include <string>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

namespace morvalen::commons::config {
namespace {

// Notes where each document starts; two documents cannot start at the same byte.
class DocumentStarts : public YAML::EventHandler {
 public:
  const std::optional<YAML::Mark>& stuck() const { return stuck_; }

  void OnDocumentStart(const YAML::Mark& mark) override {
    // The first document has no predecessor, so seen_ keeps it out of the comparison. For "," both
    // the first and second documents start at byte 0, which sets stuck_.
    if (seen_ && mark.pos == last_) stuck_ = mark;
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
  std::optional<YAML::Mark> stuck_;
  int last_ = -1;
};

}  // namespace

std::optional<YAML::Mark> StuckYamlDocument(std::string_view text) {
  std::istringstream in{std::string(text)};
  try {
    YAML::Parser parser(in);
    DocumentStarts starts;
    // Every document that makes progress takes at least one byte.
    for (size_t documents = 0; documents <= text.size() + 1; ++documents) {
      if (!parser.HandleNextDocument(starts)) return std::nullopt;
      if (starts.stuck()) return starts.stuck();
    }
    return YAML::Mark();
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

}  // namespace morvalen::commons::config
