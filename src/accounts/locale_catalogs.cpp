#include "accounts/locale_catalogs.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

namespace tavrin::accounts {
namespace {

// An embedded document that does not parse is a defect of the build itself.
[[noreturn]] void broken_document(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

nlohmann::json parse_document(std::string_view name, const std::string& what) {
  try {
    nlohmann::json parsed = nlohmann::json::parse(locale_document(name));
    if (!parsed.is_object()) broken_document(what);
    return parsed;
  } catch (const nlohmann::json::exception&) {
    broken_document(what);
  }
}

const nlohmann::json& registry() {
  static const nlohmann::json parsed = parse_document("registry", "valid locale registry");
  return parsed;
}

// One function-local document per catalogue: a process parses only the catalogues it looks texts up in.
template <std::size_t I>
const nlohmann::json& catalog() {
  static const nlohmann::json parsed =
      parse_document(kCatalogLocales[I], std::string(kCatalogLocales[I]) + " UI catalog");
  return parsed;
}

template <std::size_t... I>
const nlohmann::json* catalog_for(std::string_view code, std::index_sequence<I...>) {
  const nlohmann::json* found = nullptr;
  ((found == nullptr && code == kCatalogLocales[I] ? (found = &catalog<I>(), 0) : 0), ...);
  return found;
}

}  // namespace

bool is_enabled_ui_locale(std::string_view code) {
  const nlohmann::json& all = registry();
  auto entry = all.find(std::string(code));
  if (entry == all.end() || !entry->is_object()) return false;
  auto enabled = entry->find("enabled");
  return enabled != entry->end() && enabled->is_boolean() && enabled->get<bool>();
}

std::optional<std::string> ui_catalog_text(std::string_view code, std::string_view english) {
  const nlohmann::json* catalog = catalog_for(code, std::make_index_sequence<kCatalogLocales.size()>());
  if (catalog == nullptr) return std::nullopt;
  auto member = catalog->find(std::string(english));
  if (member == catalog->end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

}  // namespace tavrin::accounts
