// The interface language the user chose: one code of the locale registry, kept in ui-locale.json in
// the data root and held in the application's UiLocale for its life, and the translation of the native
// texts into it. Native texts are written in English; the English text is the catalogue key and
// placeholders are written {name}, filled after translation.
//
//   translate_template_for_locale(locale.effective(), "{error} Quit again to close Tavrin without it.",
//                                 {{"error", reason}});
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "accounts/locale_catalogs.hpp"
#include "core/error.hpp"

namespace tavrin::accounts {

inline constexpr std::string_view kUiLocaleFile = "ui-locale.json";

struct LocaleState {
  std::string effective_locale = "en";
  bool fresh_install = false;
  friend bool operator==(const LocaleState&, const LocaleState&) = default;
};

// <data root>/ui-locale.json; none without a data root.
std::optional<std::filesystem::path> ui_locale_file_path();

// The stored choice read now, "en" when there is none or it is not an enabled code: the language of a
// process that holds no UiLocale of its own (a helper), which reads the file again at each use.
std::string stored_ui_locale();

// One held LocaleState, filled once from ui-locale.json and changed only by save.
class UiLocale {
 public:
  UiLocale() = default;
  UiLocale(const UiLocale&) = delete;
  UiLocale& operator=(const UiLocale&) = delete;

  // Notes now whether the data root does not exist yet, before the program's start makes it (the
  // single-instance socket lives under it); a later call changes nothing.
  void note_fresh_install();
  // Reads the stored choice once (anything unreadable or unknown is "en"); the fresh-install flag is the
  // one noted at the start, else whether the data root does not exist now. Never fails; a second call
  // changes nothing.
  void load();
  // The held state; {"en", false} before load.
  LocaleState state() const;
  // The held code, else the stored choice read now.
  std::string effective() const;
  // Stores a new choice. True when the file was written (the caller rebuilds what shows native texts),
  // false when the code was held already and the file exists. Failures: "Unsupported UI locale",
  // "UI locale not initialized", "UI locale storage unavailable", or the file error's own text.
  [[nodiscard]] Result<bool> save(std::string_view code);

 private:
  mutable std::mutex mutex_;
  std::optional<LocaleState> state_;  // guarded by mutex_
  std::optional<bool> fresh_at_start_;  // guarded by mutex_
};

using TemplateValues = std::vector<std::pair<std::string, std::string>>;

// The catalogue's translation of `english` for `code`, else the English text itself; never fails.
std::string translate_for_locale(std::string_view code, std::string_view english);
// The translated template with each {name} replaced by the value of the first pair of that name; a
// placeholder without a pair stays as written, and values are never scanned again.
std::string translate_template_for_locale(std::string_view code, std::string_view english_template,
                                          const TemplateValues& values);

}  // namespace tavrin::accounts
