#include "accounts/ui_locale.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "platform/known_folders.hpp"

namespace tavrin::accounts {
namespace {

// The file holds at most a few dozen bytes; anything near this is not ours.
constexpr std::size_t kMaxLocaleFileBytes = 64 * 1024;

std::optional<std::string> stored_choice() {
  auto path = ui_locale_file_path();
  if (!path) return std::nullopt;
  auto text = read_state_file(*path, kMaxLocaleFileBytes);
  if (!text) return std::nullopt;
  auto parsed = parse_json_strict(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto locale = parsed->find("effectiveLocale");
  auto fresh = parsed->find("freshInstall");
  if (locale == parsed->end() || !locale->is_string()) return std::nullopt;
  if (fresh == parsed->end() || !fresh->is_boolean()) return std::nullopt;
  return locale->get<std::string>();
}

std::string enabled_or_english(std::optional<std::string> code) {
  if (code && is_enabled_ui_locale(*code)) return std::move(*code);
  return "en";
}

// Writes the state to ui-locale.tmp beside the file, flushes it and renames it over the file, the folder
// flushed too: after a crash the file holds the old choice or the new one, never a torn or empty text.
// A temporary file left by a failed rename stays.
Status write_locale_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::path temporary = path;
  temporary.replace_extension("tmp");
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno_error(temporary.string(), errno));
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return fail(errno_error(temporary.string(), error));
    }
    written += static_cast<std::size_t>(n);
  }
  Status flushed = fsync_file(fd);
  ::close(fd);
  TAVRIN_RETURN_IF_ERROR(flushed);
  return durable_rename(temporary, path);
}

}  // namespace

std::string stored_ui_locale() { return enabled_or_english(stored_choice()); }

std::optional<std::filesystem::path> ui_locale_file_path() {
  auto root = platform::app_data_root();
  if (!root) return std::nullopt;
  return *root / kUiLocaleFile;
}

namespace {

// Judged where a link in the root's place leads, as every other use of the root is: a link to a folder
// not made yet is a first run too.
bool data_root_missing() {
  auto root = platform::app_data_root();
  if (!root) return false;
  std::error_code ec;
  return !std::filesystem::exists(std::filesystem::status(*root, ec));
}

}  // namespace

void UiLocale::note_fresh_install() {
  const bool fresh = data_root_missing();
  std::lock_guard lock(mutex_);
  if (!fresh_at_start_) fresh_at_start_ = fresh;
}

void UiLocale::load() {
  std::optional<bool> noted;
  {
    std::lock_guard lock(mutex_);
    noted = fresh_at_start_;
  }
  LocaleState state{enabled_or_english(stored_choice()), noted ? *noted : data_root_missing()};
  std::lock_guard lock(mutex_);
  if (!state_) state_ = std::move(state);
}

LocaleState UiLocale::state() const {
  std::lock_guard lock(mutex_);
  return state_.value_or(LocaleState{});
}

std::string UiLocale::effective() const {
  {
    std::lock_guard lock(mutex_);
    if (state_) return state_->effective_locale;
  }
  return stored_ui_locale();
}

Result<bool> UiLocale::save(std::string_view code) {
  if (!is_enabled_ui_locale(code)) return fail("Unsupported UI locale");
  std::lock_guard lock(mutex_);
  if (!state_) return fail("UI locale not initialized");
  auto path = ui_locale_file_path();
  std::error_code ec;
  if (code == state_->effective_locale && path && std::filesystem::exists(*path, ec)) return false;
  if (!path || !path->has_parent_path()) return fail("UI locale storage unavailable");
  // The data root is ours alone, as it is when anything else creates it first; kept elsewhere through a
  // link of its own, it is used where the link leads.
  if (auto made = ensure_private_dir_through_link(path->parent_path()); !made) return fail(made.error().what());
  LocaleState next{std::string(code), state_->fresh_install};
  nlohmann::ordered_json doc;
  doc["effectiveLocale"] = next.effective_locale;
  doc["freshInstall"] = next.fresh_install;
  if (auto written = write_locale_file(*path, doc.dump()); !written) return fail(written.error().what());
  state_ = std::move(next);
  return true;
}

std::string translate_for_locale(std::string_view code, std::string_view english) {
  if (auto translated = ui_catalog_text(code, english)) return std::move(*translated);
  return std::string(english);
}

std::string translate_template_for_locale(std::string_view code, std::string_view english_template,
                                          const TemplateValues& values) {
  const std::string text = translate_for_locale(code, english_template);
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find('{', at);
    if (open == std::string::npos) break;
    out.append(text, at, open - at);
    const std::size_t close = text.find('}', open);
    if (close == std::string::npos) {
      at = open;
      break;
    }
    const std::string_view name = std::string_view(text).substr(open + 1, close - open - 1);
    auto value = std::find_if(values.begin(), values.end(), [&](const auto& pair) { return pair.first == name; });
    if (value != values.end()) {
      out += value->second;
    } else {
      out.append(text, open, close - open + 1);
    }
    at = close + 1;
  }
  if (at < text.size()) out.append(text, at, std::string::npos);
  return out;
}

}  // namespace tavrin::accounts
