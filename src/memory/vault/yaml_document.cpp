#include "memory/vault/yaml_document.hpp"

#include <sstream>
#include <stdexcept>
#include <vector>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

namespace tavrin::memory::vault {

namespace yaml_document_impl {

// Where each document of a stream starts, and nothing else.
struct DocumentStarts : YAML::EventHandler {
  std::vector<YAML::Mark> starts;

  void OnDocumentStart(const YAML::Mark& mark) override { starts.push_back(mark); }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

}  // namespace yaml_document_impl

using namespace yaml_document_impl;

// Not through YAML::LoadAll: at a stray flow indicator (a "," outside any flow collection) the parser hands
// out empty documents without moving on, and LoadAll gathers them until memory runs out. The parser is
// asked for two documents at most, and a second one that starts where the first did is that fault.
YAML::Node load_single_yaml_document(const std::string& text) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  DocumentStarts documents;
  while (documents.starts.size() < 2 && parser.HandleNextDocument(documents)) {
  }
  if (documents.starts.empty()) throw std::runtime_error("no YAML document");
  if (documents.starts.size() > 1) {
    const YAML::Mark& second = documents.starts[1];
    if (second.pos == documents.starts[0].pos) {
      throw std::runtime_error("invalid YAML at line " + std::to_string(second.line + 1) + ", column " +
                               std::to_string(second.column + 1) + ": no document can be read from there");
    }
    throw std::runtime_error("more than one YAML document");
  }
  return YAML::Load(text);
}

}  // namespace tavrin::memory::vault
