// The text work around a chat's generated title: the model request that asks for a title of the first
// message, and the clean-up that turns a chatty reply (thinking blocks, headings, quotes, list markers)
// into one short title. No input or output here; the title command sends the request.
//
//   nlohmann::json body = generate_chat_title(model, text, attachment_names, /*local_model=*/false);
//   std::optional<std::string> title = clean_title(reply_content);
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavrin::chat {

inline constexpr std::size_t kTitleMessageChars = 2000;
inline constexpr std::size_t kTitleAttachmentChars = 120;
inline constexpr std::size_t kTitleAttachmentCount = 10;
inline constexpr std::size_t kTitleChars = 80;

// The request body for the internal completion route. The user's text travels inside <message> tags with
// any such tags in it turned into square brackets; `local_model` (the on-device model) switches thinking
// off instead of asking for low reasoning effort.
nlohmann::json generate_chat_title(std::string_view model, std::string_view text,
                                   const std::vector<std::string>& attachment_names, bool local_model);

// The title of a model reply, or none (an unfinished thinking block, nothing usable).
std::optional<std::string> clean_title(std::string_view reply);

// One line without quotes, a "Title:" prefix, list or heading markers and trailing punctuation; may be empty.
std::string clean_title_line(std::string_view line);

// The first `n` characters (Unicode scalar values) of the text.
std::string truncate_chars(std::string_view text, std::size_t n);

}  // namespace tavrin::chat
