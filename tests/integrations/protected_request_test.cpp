// Preparing a protected request: what is refused, the preview's arguments text, and what the digest binds.
#include <gtest/gtest.h>

#include <string>

#include "integrations/protected_request.hpp"

namespace tavrin::integrations {
namespace {

using nlohmann::ordered_json;

const ordered_json kTool = ordered_json::parse(
    R"({"name":"create_item","description":"Make an item","inputSchema":{"type":"object"},"annotations":{}})");

std::variant<ProtectedActionRequest, ProtectedActionFailure> prepare(const ordered_json& tool,
                                                                     const ordered_json& arguments,
                                                                     std::uint64_t generation = 1,
                                                                     std::string label = "Rerod") {
  return prepare_protected_request("c1", generation, tool, arguments, std::move(label));
}

std::string digest(const std::variant<ProtectedActionRequest, ProtectedActionFailure>& prepared) {
  return std::get<ProtectedActionRequest>(prepared).action_digest;
}

TEST(ProtectedRequest, RefusesToolsAndArgumentsItCannotShowExactly) {
  auto tool_with = [](const char* key, ordered_json value) {
    ordered_json tool = kTool;
    if (value.is_discarded()) {
      tool.erase(key);
    } else {
      tool[key] = std::move(value);
    }
    return tool;
  };
  const ordered_json gone(ordered_json::value_t::discarded);
  struct Case {
    const char* what;
    ordered_json tool;
    ordered_json arguments;
    std::string label;
    bool accepted;
  };
  const Case cases[] = {
      {"as listed", kTool, ordered_json::object(), "Rerod", true},
      {"no description", tool_with("description", gone), ordered_json::object(), "Rerod", true},
      {"null description", tool_with("description", nullptr), ordered_json::object(), "Rerod", false},
      {"number description", tool_with("description", 3), ordered_json::object(), "Rerod", false},
      {"no inputSchema", tool_with("inputSchema", gone), ordered_json::object(), "Rerod", false},
      {"array inputSchema", tool_with("inputSchema", ordered_json::array()), ordered_json::object(), "Rerod", false},
      {"256-byte name", tool_with("name", std::string(256, 'n')), ordered_json::object(), "Rerod", true},
      {"257-byte name", tool_with("name", std::string(257, 'n')), ordered_json::object(), "Rerod", false},
      {"blank name", tool_with("name", " \u3000"), ordered_json::object(), "Rerod", false},
      {"line feed in name", tool_with("name", "a\nb"), ordered_json::object(), "Rerod", false},
      {"numeric name", tool_with("name", 7), ordered_json::object(), "Rerod", false},
      {"arguments array", kTool, ordered_json::array(), "Rerod", false},
      {"blank label", kTool, ordered_json::object(), "  ", false},
  };
  for (const Case& c : cases) {
    auto prepared = prepare(c.tool, c.arguments, 1, c.label);
    EXPECT_EQ(std::holds_alternative<ProtectedActionRequest>(prepared), c.accepted) << c.what;
    if (!c.accepted) {
      EXPECT_EQ(std::get<ProtectedActionFailure>(prepared), ProtectedActionFailure::invalid_action) << c.what;
    }
  }
  auto plain = std::get<ProtectedActionRequest>(prepare(tool_with("description", gone), ordered_json::object()));
  EXPECT_FALSE(preview_to_json(plain.preview).contains("toolDescription"));
}

TEST(ProtectedRequest, TheArgumentsTextIsSortedAndIndentedAndTheDigestBindsEverythingShown) {
  const ordered_json arguments = ordered_json::parse(R"({"b":1,"a":{"d":1,"c":2}})");
  auto prepared = prepare(kTool, arguments);
  const auto& request = std::get<ProtectedActionRequest>(prepared);
  EXPECT_EQ(request.preview.arguments_text, "{\n  \"a\": {\n    \"c\": 2,\n    \"d\": 1\n  },\n  \"b\": 1\n}");
  EXPECT_EQ(preview_to_json(request.preview).dump(),
            R"({"connectionLabel":"Rerod","toolName":"create_item","toolDescription":"Make an item","argumentsText":"{\n  \"a\": {\n    \"c\": 2,\n    \"d\": 1\n  },\n  \"b\": 1\n}","inputSchema":{"type":"object"}})");
  EXPECT_EQ(request.action_digest.size(), 64u);
  EXPECT_EQ(request.action_digest.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(digest(prepare(kTool, ordered_json::parse(R"({"a":{"c":2,"d":1},"b":1})"))), request.action_digest)
      << "member order does not matter";

  ordered_json described = kTool;
  described["description"] = "Make two";
  for (auto other : {prepare(kTool, arguments, 2), prepare(kTool, arguments, 1, "Work"), prepare(described, arguments),
                     prepare(kTool, ordered_json::parse(R"({"b":2,"a":{"d":1,"c":2}})"))}) {
    EXPECT_NE(digest(other), request.action_digest);
  }
  EXPECT_EQ(*unattended_action_digest("create_item", ordered_json::parse(R"({"b":1,"a":2})")),
            *unattended_action_digest("create_item", ordered_json::parse(R"({"a":2,"b":1})")));
}

TEST(ProtectedRequest, FailureTextsAreTranslatedWhenACatalogueIsGiven) {
  EXPECT_EQ(failure_text(ProtectedActionFailure::declined), "The Rerod operation was declined. Do not retry this action.");
  EXPECT_EQ(failure_name(ProtectedActionFailure::already_used), "already_used");
  EXPECT_EQ(failure_text(ProtectedActionFailure::expired, [](std::string_view english) {
              return "de: " + std::string(english);
            }),
            "de: The Rerod approval expired. No operation was submitted.");
}

}  // namespace
}  // namespace tavrin::integrations
