// Google Drive for the agent: `drive.+upload` puts one local file into Drive (files.create as a media
// upload) under a chosen name or the file's own, optionally inside one folder, with the content type the
// program "file" reports (application/octet-stream when it cannot tell).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "integrations/google/helper_operations.hpp"

namespace tavrin::integrations::google {

// The last component of `path`, "/" and "\" both separating and "." components skipped; none for a path
// that ends in ".." or has no component (a root, ".").
std::optional<std::string> upload_file_name(std::string_view path);

// `file -b --mime-type <path>` without a shell, its output trimmed; a path that begins with "-" is passed
// as "./<path>" so that it is never read as an option. Fails when "file" cannot run, exits other than 0 or
// writes something that is not UTF-8.
Task<Result<std::string>> probe_mime_type(std::string path);

std::vector<GoogleHelperOperation> drive_helper_operations();
Task<std::optional<HelperOutcome>> run_drive_helper(const GoogleHelperServices& services, std::string name,
                                                    nlohmann::json arguments);

}  // namespace tavrin::integrations::google
