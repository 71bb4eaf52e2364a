#include "memory/infra/bridge/sync_pass.hpp"

#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "status/cells.hpp"

namespace tavrin::memory::infra::bridge {

namespace {

struct DeclaredSource {
  std::string id;
  std::string kind;
  std::string trigger;
};

// The `sources` list of sources.yaml: a missing file declares none.
Result<std::vector<DeclaredSource>> declared_sources(const std::filesystem::path& vault_root) {
  const std::filesystem::path path = vault_root / "sources.yaml";
  std::error_code error;
  if (!std::filesystem::exists(path, error)) return std::vector<DeclaredSource>{};
  std::ifstream file(path, std::ios::binary);
  if (!file) return fail("read " + path.string() + ": cannot open");
  std::stringstream text;
  text << file.rdbuf();
  std::vector<DeclaredSource> sources;
  try {
    YAML::Node root = YAML::Load(text.str());
    if (!root.IsMap()) return fail("parse " + path.string() + ": not a mapping");
    YAML::Node list = root["sources"];
    if (!list || list.IsNull()) return sources;
    if (!list.IsSequence()) return fail("parse " + path.string() + ": sources is not a sequence");
    for (const YAML::Node& entry : list) {
      if (!entry.IsMap()) return fail("parse " + path.string() + ": a source is not a mapping");
      // The YAML reader keeps one of two equal keys; the file's author meant something, so it is refused.
      std::set<std::string> keys;
      for (const auto& member : entry) {
        if (!keys.insert(member.first.Scalar()).second) {
          return fail("parse " + path.string() + ": duplicate key " + member.first.Scalar());
        }
      }
      if (!entry["id"] || !entry["kind"] || !entry["trigger"]) {
        return fail("parse " + path.string() + ": a source needs id, kind and trigger");
      }
      DeclaredSource source{entry["id"].as<std::string>(), entry["kind"].as<std::string>(),
                            entry["trigger"].as<std::string>()};
      if (source.trigger != "pull" && source.trigger != "push" && source.trigger != "watch") {
        return fail("parse " + path.string() + ": unknown trigger " + source.trigger);
      }
      sources.push_back(std::move(source));
    }
  } catch (const YAML::Exception& e) {
    return fail("parse " + path.string() + ": " + e.what());
  }
  return sources;
}

// Said once per source and run of the program.
void note_radar_owned(const DeclaredSource& source) {
  static std::mutex mutex;
  static std::set<std::string> told;
  std::lock_guard lock(mutex);
  if (!told.insert(source.id).second) return;
  const std::string line = "memory sync: source '" + source.id + "' (" + source.kind +
                           ") is ignored because Radar now owns Gmail and Calendar sync\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace

Task<SyncReport> embed_stale(std::filesystem::path vault_root, std::optional<Embedder> /*embedder*/) {
  SyncReport report;
  Result<std::vector<DeclaredSource>> sources = declared_sources(vault_root);
  if (!sources) {
    report.errors.push_back("sources.yaml: " + sources.error().what());
    sources = std::vector<DeclaredSource>{};
  }
  report.sources_seen = sources->size();
  for (const DeclaredSource& source : *sources) {
    if (source.trigger != "pull") continue;
    ++report.sources_pulled;
    if (source.kind == "gmail" || source.kind == "calendar") {
      note_radar_owned(source);
    } else {
      report.errors.push_back("source " + source.id + ": unknown pull source kind: " + source.kind);
    }
  }
  status::record_status_heartbeat(kBackfillCell);
  // The embedding backfill arrives with the vector index's own part of the build; until then no chunk is
  // embedded here.
  status::record_status_ok(kBackfillCell);
  co_return report;
}

}  // namespace tavrin::memory::infra::bridge
