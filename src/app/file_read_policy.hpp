// How files named from outside (attachments, files the agent or the user names, workflow files, stored
// channel media, Time machine exports) are opened: only an absolute path of portable names, walked
// from the root without following any link, and only a regular file; the caller then learns the final
// path of what it opened and checks where the file really lies. Also the read-policy descriptor that
// tells the web interface which extensions it may read as which kind and which names are sensitive.
//
//   TAVRIN_ASSIGN_OR_RETURN(auto fd, open_regular_file(path));
//   TAVRIN_ASSIGN_OR_RETURN(auto real, resolve_final_path(fd.get()));
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::app {

inline constexpr std::string_view kAbsolutePathRequired =
    "file reads require an absolute drive-letter path; UNC and device paths are not allowed";
inline constexpr std::string_view kUnsupportedFileName = "file path contains an unsupported filename or device alias";
inline constexpr std::string_view kNotARegularFile = "not a regular file";
inline constexpr std::string_view kNoFinalPathMapping = "resolved file volume has no supported drive-letter mapping";

// Opens `path` for reading. Refusals: kAbsolutePathRequired (code "permission_denied") for a relative
// path or one inside the kernel's device and process trees (/dev, /proc, /sys); kUnsupportedFileName
// ("permission_denied") for a name that is not UTF-8 or fails check_portable_relative_path;
// kNotARegularFile ("invalid_input") for a folder, a device, a FIFO or a socket, and for a symbolic
// link anywhere on the path. Errors of the open itself come back unchanged.
[[nodiscard]] Result<platform::UniqueFd> open_regular_file(const std::filesystem::path& path);

// The absolute path the open file lies at, as the kernel reports it. A file that has no such path any
// more (removed while open) or that lives outside the file tree fails with kNoFinalPathMapping
// (code "unsupported").
[[nodiscard]] Result<std::filesystem::path> resolve_final_path(int fd);

struct ExtensionKind {
  std::string_view extension;
  std::string_view kind;
};

// The 65 readable extensions with the kind of content each is read as, in the interface's order;
// also the list of extensions that a checked read admits.
std::span<const ExtensionKind> readable_extension_kinds();

// {"ext_kinds": [[extension, kind], ...], "sensitive": {"exact": [...], "prefix": [...], "suffix": [...]}}
nlohmann::ordered_json read_policy_descriptor();

}  // namespace tavrin::app
