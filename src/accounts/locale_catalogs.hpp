// The interface languages the program offers (the locale registry) and the UI catalogues that map each
// native English text to its translation, one per language other than English. Both are JSON documents
// compiled into the program; each is parsed the first time it is needed and then shared read-only.
//
//   ui_catalog_text("ja", "Open Tavrin")  -> "Tavrinを開く"
//   ui_catalog_text("en", "Open Tavrin")  -> none: English is its own display text
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::accounts {

// The codes that have a catalogue, in the registry's order.
inline constexpr std::array<std::string_view, 10> kCatalogLocales = {"zh-CN", "zh-TW", "zh-HK", "ja", "es",
                                                                     "pt-BR", "fr",    "de",    "ko", "it"};

// The embedded text of `registry` or of one catalogue (by its locale code); empty for any other name.
std::string_view locale_document(std::string_view name);

// True when the registry lists the code, compared byte for byte, with `enabled` the JSON boolean true.
bool is_enabled_ui_locale(std::string_view code);

// The catalogue's translation of `english` for one of the ten catalogue codes; none for en, for any
// other code, and for a text the catalogue lacks or holds as something other than a string.
std::optional<std::string> ui_catalog_text(std::string_view code, std::string_view english);

}  // namespace tavrin::accounts
