#include "integrations/google/calendar.hpp"

#include <nlohmann/json.hpp>

namespace tavrin::integrations::google {

std::optional<std::pair<std::string, std::string>> read_calendar_list_entry(const nlohmann::json& item) {
  if (!item.is_object()) return std::nullopt;
  auto id = item.find("id");
  if (id == item.end() || !id->is_string()) return std::nullopt;
  std::string id_text = id->get<std::string>();
  auto summary = item.find("summary");
  std::string summary_text = summary != item.end() && summary->is_string() ? summary->get<std::string>() : id_text;
  return std::pair{std::move(id_text), std::move(summary_text)};
}

}  // namespace tavrin::integrations::google
