// How files named from outside (attachments, files the agent or the user names, workflow files, stored
// channel media, Time machine exports) are opened: only an absolute path of names that are text, links
// followed but never into /dev, /proc or /sys, and only a regular file; the caller then learns the final
// path of what it opened and checks where the file really lies. The rules live with the storage path
// policy in the database layer, which the records layer needs below this library; they are named here
// for the desktop side. Also the read-policy descriptor that tells the web interface which extensions
// it may read as which kind and which names are sensitive.
//
//   TAVRIN_ASSIGN_OR_RETURN(auto fd, open_regular_file(path));
//   TAVRIN_ASSIGN_OR_RETURN(auto real, resolve_final_path(fd.get()));
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "database/storage/storage_path.hpp"

namespace tavrin::app {

using database::storage::check_portable_relative_path;
using database::storage::ExtensionKind;
using database::storage::kAbsolutePathRequired;
using database::storage::kNoFinalPathMapping;
using database::storage::kNotARegularFile;
using database::storage::kUnsupportedFileName;
using database::storage::open_file_for_read;
using database::storage::open_regular_file;
using database::storage::readable_extension_kinds;
using database::storage::resolve_final_path;

// {"ext_kinds": [[extension, kind], ...], "sensitive": {"exact": [...], "prefix": [...], "suffix": [...]}}
nlohmann::ordered_json read_policy_descriptor();

}  // namespace tavrin::app
