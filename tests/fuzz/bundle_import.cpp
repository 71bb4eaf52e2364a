// Importing a workflow bundle. An odd first byte sends the rest as the bundle file itself; an even one
// splits it at "\n--\n" into SKILL.md, .tavrin/workflow.json, .tavrin/manifest.json and .tavrin/steps.txt
// and zips those, so that the fuzzer works on the package's own files. Whatever it holds, the import ends
// (no crash, no unbounded nesting reaching a writer) and either fails or leaves one workflow of a valid
// name whose files are the library's own, nothing but regular files and folders, and nothing in scratch.
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "cua/bundle/bundle_import.hpp"
#include "cua/workflows.hpp"
#include "fuzz/fuzz_target.hpp"
#include "fuzz/scratch_folder.hpp"
#include "platform/account_context.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path& bundle_home() {
  static const tavrin::fuzz::ScratchFolder folder("bundle-import");
  static const bool signed_in = [] {
    (void)tavrin::platform::set_account_context("fuzz-user");  // a second target's account would do as well
    return true;
  }();
  (void)signed_in;
  return folder.path();
}

std::vector<std::string> split_parts(std::string_view text) {
  std::vector<std::string> parts;
  for (;;) {
    const std::size_t at = text.find("\n--\n");
    parts.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos || parts.size() == 4) break;
    text.remove_prefix(at + 4);
  }
  return parts;
}

void write_zip(const fs::path& path, const std::vector<std::string>& parts) {
  static const char* const kNames[] = {"SKILL.md", ".tavrin/workflow.json", ".tavrin/manifest.json", ".tavrin/steps.txt"};
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  FUZZ_CHECK(archive != nullptr);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    zip_source_t* source = zip_source_buffer(archive, parts[i].data(), parts[i].size(), 0);
    FUZZ_CHECK(source != nullptr && zip_file_add(archive, kNames[i], source, ZIP_FL_ENC_UTF_8) >= 0);
  }
  FUZZ_CHECK(zip_close(archive) == 0);
}

}  // namespace

TAVRIN_FUZZ_TARGET(bundle_import) {
  if (size == 0) return 0;
  const fs::path& home = bundle_home();
  // Set on every input: other targets of the replay process point the data folder elsewhere.
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  const fs::path bundle = home / "in.tavrinworkflow";
  const std::string_view rest = tavrin::fuzz::as_text(data + 1, size - 1);
  if (data[0] % 2 == 1) {
    std::ofstream out(bundle, std::ios::binary | std::ios::trunc);
    out.write(rest.data(), static_cast<std::streamsize>(rest.size()));
  } else {
    write_zip(bundle, split_parts(rest));
  }
  auto imported = tavrin::cua::import_workflow_package(bundle);
  auto skills = tavrin::cua::skills_dir();
  FUZZ_CHECK(skills.has_value());
  if (imported) {
    FUZZ_CHECK(tavrin::cua::validate_workflow_name(imported->stem).has_value());
    const fs::path folder = *skills / imported->stem;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      const auto status = entry.symlink_status();
      FUZZ_CHECK(fs::is_regular_file(status) || fs::is_directory(status));
    }
    FUZZ_CHECK(fs::is_regular_file(folder / ".tavrin" / "imported.json"));
    FUZZ_CHECK(tavrin::cua::remove_workflow_folder(imported->stem).has_value());
  }
  std::error_code ec;
  // No staging folder or scratch copy outlives the import.
  for (const auto& entry : fs::directory_iterator(*skills, ec)) FUZZ_CHECK(!entry.path().filename().string().starts_with(".workflow-"));
  fs::remove(bundle, ec);
  return 0;
}
