#include "accounts/ui_locale.hpp"

#include <array>
#include <cstdio>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/json.hpp"
#include "platform/known_folders.hpp"

namespace tavrin::accounts {
namespace {

constexpr std::array<std::string_view, 11> kRegistry = {"en", "zh-CN", "zh-TW", "zh-HK", "ja", "es",
                                                        "pt-BR", "fr", "de", "ko", "it"};

// The file holds at most a few dozen bytes; anything near this is not ours.
constexpr std::size_t kMaxLocaleFileBytes = 64 * 1024;

std::mutex g_mutex;
std::optional<LocaleState> g_state;  // guarded by g_mutex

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

}  // namespace

bool is_enabled_ui_locale(std::string_view code) {
  for (auto entry : kRegistry) {
    if (entry == code) return true;
  }
  return false;
}

std::optional<std::filesystem::path> ui_locale_file_path() {
  auto root = platform::app_data_root();
  if (!root) return std::nullopt;
  return *root / kUiLocaleFile;
}

void load_ui_locale() {
  bool fresh = false;
  if (auto root = platform::app_data_root()) {
    std::error_code ec;
    fresh = !std::filesystem::exists(std::filesystem::symlink_status(*root, ec));
  }
  LocaleState state{enabled_or_english(stored_choice()), fresh};
  std::lock_guard lock(g_mutex);
  if (!g_state) g_state = std::move(state);
}

LocaleState ui_locale_environment() {
  std::lock_guard lock(g_mutex);
  return g_state.value_or(LocaleState{});
}

std::string effective_ui_locale() {
  {
    std::lock_guard lock(g_mutex);
    if (g_state) return g_state->effective_locale;
  }
  return enabled_or_english(stored_choice());
}

Result<bool> save_ui_locale(std::string_view code) {
  if (!is_enabled_ui_locale(code)) return fail("Unsupported UI locale");
  std::lock_guard lock(g_mutex);
  if (!g_state) return fail("UI locale not initialized");
  auto path = ui_locale_file_path();
  std::error_code ec;
  if (code == g_state->effective_locale && path && std::filesystem::exists(*path, ec)) return false;
  if (!path || !path->has_parent_path()) return fail("UI locale storage unavailable");
  // The data root is ours alone, as it is when anything else creates it first.
  if (auto made = ensure_private_dir(path->parent_path()); !made) return fail(made.error().what());
  LocaleState next{std::string(code), g_state->fresh_install};
  nlohmann::ordered_json doc;
  doc["effectiveLocale"] = next.effective_locale;
  doc["freshInstall"] = next.fresh_install;
  // Written whole to a temporary file and renamed over the old one, so a crash leaves either choice.
  std::filesystem::path temporary = *path;
  temporary.replace_extension("tmp");
  TAVRIN_RETURN_IF_ERROR(atomic_write_file(temporary, doc.dump()));
  std::filesystem::rename(temporary, *path, ec);
  if (ec) return fail(ec.message());
  g_state = std::move(next);
  return true;
}

void reset_ui_locale_for_testing() {
  std::lock_guard lock(g_mutex);
  g_state.reset();
}

std::string translate_for_locale(std::string_view /*code*/, std::string_view english) { return std::string(english); }

}  // namespace tavrin::accounts
