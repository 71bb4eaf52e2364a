// The interface language the user chose: one code of the locale registry, kept in ui-locale.json in
// the data root and held process-wide for the desktop process's life. The translation catalogues are
// not part of this build yet, so every native text stays English whatever the choice.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tavrin::accounts {

inline constexpr std::string_view kUiLocaleFile = "ui-locale.json";

struct LocaleState {
  std::string effective_locale = "en";
  bool fresh_install = false;
  friend bool operator==(const LocaleState&, const LocaleState&) = default;
};

// True for the eleven codes of the registry, compared exactly.
bool is_enabled_ui_locale(std::string_view code);

// <data root>/ui-locale.json; none without a data root.
std::optional<std::filesystem::path> ui_locale_file_path();

// Reads the stored choice once per process (anything unreadable or unknown is "en") and notes whether
// the data root did not exist yet. Never fails; a second call changes nothing.
void load_ui_locale();
// The held state; {"en", false} before load_ui_locale.
LocaleState ui_locale_environment();
// The code native texts are shown in.
std::string effective_ui_locale();

// Stores a new choice. True when the file was written (the caller rebuilds what shows native texts),
// false when the code was held already and the file exists. Failures: "Unsupported UI locale",
// "UI locale not initialized", "UI locale storage unavailable", or the file error's own text.
[[nodiscard]] Result<bool> save_ui_locale(std::string_view code);

// The English interface text in the language of `code`; with no catalogue shipped yet, the English text.
std::string translate_for_locale(std::string_view code, std::string_view english);

void reset_ui_locale_for_testing();

}  // namespace tavrin::accounts
