// Bringing a skill into the library from a local folder, a local SKILL.md or a GitHub tree link: the
// skill is assembled in a staged folder beside the library and moved into `custom/<slug>` by one rename,
// never over an existing skill. The analysis names what an import of the same source would add.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "codex/skill_github.hpp"
#include "codex/skill_sources.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::codex {

// "<pid>-<milliseconds since the epoch>".
std::string unique_stage_suffix(const Clock& clock);
// Makes `parent/<prefix><suffix>` exclusively, moving the suffix on when another operation holds it.
[[nodiscard]] Result<std::filesystem::path> make_stage_folder(const std::filesystem::path& parent, const std::string& prefix,
                                                              const Clock& clock);
// Removes a stage folder with everything in it; a failure leaves it for the next clean-up.
void remove_stage_folder(const std::filesystem::path& stage);

// Copies the tree below `folder` (inside the resolved root `root`) into `stage`: folders and regular
// files only, links and special files (FIFOs, devices, sockets) left out.
[[nodiscard]] Task<Status> copy_import_tree(std::filesystem::path root, std::filesystem::path folder,
                                            std::filesystem::path stage);

// The skill names after the import, or a message; `home` is the agent home. A GitHub source is read from `hosts`.
[[nodiscard]] Task<Result<std::vector<std::string>>> import_custom_skill_in(std::filesystem::path home,
                                                                           std::string source, std::string name,
                                                                           GitHubEndpoints hosts = github_endpoints(nullptr));
[[nodiscard]] Task<Result<std::vector<std::string>>> import_custom_skill(std::string source, std::string name,
                                                                        std::shared_ptr<ExtraCaFiles> ca_files);

// {name, suggestedName, description, userMessage}.
[[nodiscard]] Task<Result<nlohmann::ordered_json>> analyze_skill_import_in(std::filesystem::path home, std::string source,
                                                                           GitHubEndpoints hosts = github_endpoints(nullptr));
[[nodiscard]] Task<Result<nlohmann::ordered_json>> analyze_skill_import(std::string source,
                                                                       std::shared_ptr<ExtraCaFiles> ca_files);

}  // namespace tavrin::codex
