#include "cua/bundle/share.hpp"

#include <cstdio>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "cua/bundle/bundle_export.hpp"
#include "cua/share_naming.hpp"
#include "platform/share_sheet.hpp"

namespace tavrin::cua {

namespace fs = std::filesystem;

std::string share_sheet_title(const fs::path& path) {
  // The sheet shows the title beside the file itself, so the extension would only repeat its type.
  return path.has_filename() ? lossy_utf8(path.stem().string()) : std::string("Tavrin workflow");
}

std::string share_failure_line(const Error& error) {
  const std::string message = error.what();
  std::string text = message;
  if (!error.code().empty()) text = message.empty() ? error.code() : message + " (" + error.code() + ")";
  return "cua: share sheet failed: " + text;
}

Status show_share_sheet(const platform::framework::AppHandle& app, std::optional<std::string> window_missing,
                        const fs::path& path) {
  std::error_code ec;
  // A folder cannot be offered as a file: it counts as nothing there.
  if (!fs::is_regular_file(path, ec)) return fail("nothing to share at " + path.string());
  if (window_missing) return fail("no native window: " + *window_missing);
  // The headless desktop has no native window handle to give the platform.
  auto posted = app.run_on_main_thread([app, path, title = share_sheet_title(path)] {
    const Status shown = platform::show_share_sheet(0, path, title);
    if (!shown) std::fprintf(stderr, "%s\n", share_failure_line(shown.error()).c_str());
    ignore_error(app.emit(kShareFinishedEvent, nlohmann::ordered_json(shown.has_value())), "no listener is no fault");
  });
  if (!posted) return fail("share sheet: " + posted.error().what());
  return {};
}

Result<fs::path> share_workflow_skill(const platform::framework::AppHandle& app,
                                      std::optional<std::string> window_missing, std::string_view name,
                                      const std::vector<Redaction>& redactions) {
  ShareBundleServices services;
  services.write_bundle = [&redactions](std::string_view workflow, const fs::path& destination, const nlohmann::json&) {
    return export_skill_bundle(workflow, destination, redactions);
  };
  TAVRIN_ASSIGN_OR_RETURN(fs::path bundle, write_share_bundle(services, name, nlohmann::json::object()));
  TAVRIN_RETURN_IF_ERROR(show_share_sheet(app, std::move(window_missing), bundle));
  return bundle;
}

}  // namespace tavrin::cua
