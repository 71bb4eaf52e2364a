// The params of `turn/start`: the thread, the user's input items, the reasoning effort and the
// collaboration mode that carries the model and the program's developer instructions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavrin::codex::turn {

struct InputItem {
  enum class Kind { text, local_image, skill };
  Kind kind = Kind::text;
  std::string text;  // text
  std::string path;  // local image, skill
  std::string name;  // skill

  static InputItem make_text(std::string text) { return {Kind::text, std::move(text), {}, {}}; }
  static InputItem local_image(std::string path) { return {Kind::local_image, {}, std::move(path), {}}; }
  static InputItem skill(std::string name, std::string path) { return {Kind::skill, {}, std::move(path), std::move(name)}; }
  friend bool operator==(const InputItem&, const InputItem&) = default;
};

nlohmann::ordered_json input_item_json(const InputItem& item);

// The public website named in the instructions.
inline constexpr std::string_view kProductWebsite = "https://tavrin.ai";

// The fixed instructions, CR LF line ends, sixteen lines.
std::string base_developer_instructions();
// The base text, then LF LF and the extra instructions when there are any.
std::string developer_instructions(std::string_view extra);

nlohmann::ordered_json build_turn_start_params(std::string_view thread_id, const std::vector<InputItem>& input,
                                               std::string_view model, const std::optional<std::string>& effort,
                                               std::string_view extra_instructions);

}  // namespace tavrin::codex::turn
