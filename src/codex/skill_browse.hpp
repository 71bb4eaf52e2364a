// Browsing one skill's files: every folder and file below it, and a preview of one file.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::codex {

// {files: [{path, name, type, size}], defaultPath}: folders first, then files, each in byte order.
[[nodiscard]] Task<Result<nlohmann::ordered_json>> list_skill_files_in(std::filesystem::path root, std::string name);
// {kind, content} of one file of the named skill, kept inside that skill's folder.
[[nodiscard]] Task<Result<nlohmann::ordered_json>> read_skill_file_in(std::filesystem::path root, std::string name,
                                                                     std::string file_path);

}  // namespace tavrin::codex
