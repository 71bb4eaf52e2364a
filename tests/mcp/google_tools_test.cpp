#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "integrations/google/discovery.hpp"
#include "mcp/google_tools.hpp"

namespace tavrin::mcp {
namespace {
using namespace integrations::google;

using nlohmann::json;

struct HelperShape {
  const char* name;
  std::size_t description_bytes;
  json properties;                    // name to type, as serialised
  std::vector<std::string> required;  // empty: no "required" key at all
};

TEST(GoogleHelperRegistry, NamesDescriptionsAndSchemasInRegistryOrder) {
  const json s{{"type", "string"}};
  const json i{{"type", "integer"}};
  const std::vector<HelperShape> shapes = {
      {"gmail.+triage", 132, {{"query", s}, {"max_results", i}}, {}},
      {"gmail.+read", 68, {{"message_id", s}}, {"message_id"}},
      {"gmail.+send",
       56,
       {{"from", s}, {"to", s}, {"subject", s}, {"body", s}, {"cc", s}, {"bcc", s}},
       {"to", "subject", "body"}},
      {"gmail.+reply", 64, {{"message_id", s}, {"body", s}}, {"message_id", "body"}},
      {"gmail.+reply-all",
       71,
       {{"message_id", s}, {"body", s}, {"cc", s}, {"bcc", s}, {"remove", s}},
       {"message_id", "body"}},
      {"gmail.+forward", 42, {{"message_id", s}, {"to", s}, {"body", s}}, {"message_id", "to"}},
      {"gmail.+watch",
       50,
       {{"query", s}, {"label_ids", s}, {"poll_interval_secs", i}, {"timeout_secs", i}, {"max_results", i}},
       {}},
      {"calendar.+agenda", 38, {{"days", i}, {"calendar_id", s}}, {}},
      {"calendar.+insert",
       66,
       {{"calendar_id", s},
        {"summary", s},
        {"start", s},
        {"end", s},
        {"description", s},
        {"location", s},
        {"attendees", {{"type", "array"}, {"items", s}}},
        {"meet", {{"type", "boolean"}}}},
       {"summary", "start", "end"}},
      {"drive.+upload", 36, {{"file_path", s}, {"parent", s}, {"name", s}}, {"file_path"}},
  };
  const std::vector<GoogleHelper> registry = google_helper_registry();
  ASSERT_EQ(registry.size(), shapes.size());
  for (std::size_t k = 0; k < shapes.size(); ++k) {
    const HelperShape& shape = shapes[k];
    SCOPED_TRACE(shape.name);
    EXPECT_EQ(registry[k].name, shape.name);
    EXPECT_EQ(registry[k].description.size(), shape.description_bytes);
    const json schema = registry[k].input_schema();
    json expected{{"type", "object"}, {"properties", shape.properties}};
    if (!shape.required.empty()) expected["required"] = shape.required;
    EXPECT_EQ(schema, expected);
    ASSERT_TRUE(find_google_helper(shape.name).has_value());
    EXPECT_EQ(find_google_helper(shape.name)->description, registry[k].description);
  }
  EXPECT_EQ(registry[2].description, "Send a plain-text email with optional from, cc, and bcc.");
  EXPECT_EQ(registry[0].description,
            "Show unread inbox summary: sender, subject, date, snippet for each message. Use a Gmail search query "
            "to filter (default: is:unread).");
  EXPECT_EQ(registry[9].input_schema().dump(),
            R"({"properties":{"file_path":{"type":"string"},"name":{"type":"string"},"parent":{"type":"string"}},)"
            R"("required":["file_path"],"type":"object"})");
  for (const char* unknown : {"gmail.+Send", "gmail.send", "gmail.+send ", "docs.+read", ""})
    EXPECT_FALSE(find_google_helper(unknown).has_value()) << unknown;
}

TEST(GoogleHelperRegistry, HelpersOfAServiceMatchTheExactPrefix) {
  const struct {
    const char* service;
    std::vector<std::string> names;
  } cases[] = {
      {"gmail",
       {"gmail.+triage", "gmail.+read", "gmail.+send", "gmail.+reply", "gmail.+reply-all", "gmail.+forward",
        "gmail.+watch"}},
      {"calendar", {"calendar.+agenda", "calendar.+insert"}},
      {"drive", {"drive.+upload"}},
      {"docs", {}},
      {"Gmail", {}},
      {"gmai", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    json entries = json::array();
    append_helper_tool_entries(entries, google_helper_registry(), c.service);
    std::vector<std::string> names;
    for (const json& entry : entries) {
      EXPECT_EQ(entry.at("kind"), "helper");
      EXPECT_EQ(entry.at("description"), find_google_helper(entry.at("name").get<std::string>())->description);
      names.push_back(entry.at("name"));
    }
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(count_helper_tools(google_helper_registry(), c.service), c.names.size());
  }
}

// A Gmail-like document whose resources come out of byte order, with top-level methods that must not be listed.
const char* const kGmailDocument = R"({
  "name": "gmail", "version": "v1", "title": "Gmail API", "futureMember": {"x": 1},
  "methods": {"topLevel": {"id": "gmail.topLevel"}},
  "resources": {
    "users": {
      "methods": {"watch": {"description": "Watch."}, "getProfile": {"description": "Profile."}},
      "resources": {
        "messages": {
          "methods": {"list": {"description": "Lists messages."}, "get": {}},
          "resources": {"attachments": {"methods": {"get": {"description": "Attachment."}}}}
        },
        "labels": {"methods": {"list": {"description": "Lists labels."}, "create": {"description": null}}},
        "drafts": {}
      }
    },
    "a-b": {"methods": {"m": {}}},
    "a": {"methods": {"m": {}}}
  }
})";

TEST(GoogleDiscoveryListing, EveryNestedMethodSortedByIdWithTopLevelMethodsLeftOut) {
  auto document = parse_rest_description(kGmailDocument);
  ASSERT_TRUE(document.has_value()) << document.error().what();
  std::vector<std::pair<std::string, std::string>> listed;
  for (const DiscoveryMethodEntry& entry : list_discovery_methods("gmail", *document))
    listed.emplace_back(entry.id, entry.description);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"gmail.a-b.m", ""},
      {"gmail.a.m", ""},
      {"gmail.users.getProfile", "Profile."},
      {"gmail.users.labels.create", ""},
      {"gmail.users.labels.list", "Lists labels."},
      {"gmail.users.messages.attachments.get", "Attachment."},
      {"gmail.users.messages.get", ""},
      {"gmail.users.messages.list", "Lists messages."},
      {"gmail.users.watch", "Watch."},
  };
  EXPECT_EQ(listed, expected);
  // The service is spelled as the caller gives it, not as the document names itself.
  EXPECT_EQ(list_discovery_methods("mail", *document).front().id, "mail.a-b.m");
  EXPECT_TRUE(list_discovery_methods("gmail", RestDescription{}).empty());
}

TEST(GoogleDiscoveryListing, ServiceOperationsPutHelpersBeforeMethods) {
  auto document = parse_rest_description(kGmailDocument);
  ASSERT_TRUE(document.has_value());
  const json operations = google_service_operations("gmail", *document);
  ASSERT_EQ(operations.size(), 16u);
  std::vector<std::string> names;
  for (const json& entry : operations) names.push_back(entry.at("name"));
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (std::size_t k = 0; k < 7; ++k) EXPECT_EQ(operations[k].at("kind"), "helper") << names[k];
  EXPECT_EQ(names[0], "gmail.+forward");
  EXPECT_EQ(operations[15].dump(), R"({"description":"Watch.","kind":"method","name":"gmail.users.watch"})");
  // Calendar's helpers do not leak into another service's list.
  EXPECT_EQ(google_service_operations("drive", RestDescription{}),
            json::parse(R"([{"description":"Upload a local file to Google Drive.","kind":"helper",)"
                        R"("name":"drive.+upload"}])"));
}

TEST(GoogleDiscoveryListing, EntriesWithoutATextNameSortFirstAndKeepTheirOrder) {
  json entries = json::parse(R"([{"name":"b"},{"name":5,"tag":1},{"name":"a"},{"tag":2},"loose",{"name":""}])");
  sort_tool_entries_by_name(entries);
  EXPECT_EQ(entries, json::parse(R"([{"name":5,"tag":1},{"tag":2},"loose",{"name":""},{"name":"a"},{"name":"b"}])"));
  json names = json::parse(R"([{"name":"gmail.x"},{"name":"b"},{"name":"gmail"},{"name":"B"}])");
  sort_tool_entries_by_name(names);
  EXPECT_EQ(names, json::parse(R"([{"name":"B"},{"name":"b"},{"name":"gmail"},{"name":"gmail.x"}])"))
      << "a prefix first, upper case before lower case";
}

TEST(GoogleDiscoveryDocument, ReadsEveryKnownMember) {
  auto document = parse_rest_description(R"({
    "name": "drive", "title": "Google Drive API", "version": "v3", "rootUrl": "https://www.googleapis.com/",
    "baseUrl": "https://www.googleapis.com/drive/v3/", "servicePath": "drive/v3/", "description": "Files.",
    "schemas": {"File": {"id": "File", "type": "object"}},
    "parameters": {"fields": {"type": "string", "location": "query"}},
    "resources": {"files": {"methods": {"create": {
      "id": "drive.files.create", "path": "files", "flatPath": "files", "httpMethod": "POST",
      "parameters": {"supportsAllDrives": {"type": "boolean", "location": "query", "required": false,
                                            "repeated": false, "description": "All drives.", "format": "x",
                                            "enum": ["a", "b"], "unknown": [1]}},
      "parameterOrder": ["p1", "p2"], "request": {"$ref": "File"}, "response": {"$ref": "File"},
      "scopes": ["https://www.googleapis.com/auth/drive"], "description": "Creates a file.",
      "supportsMediaDownload": true, "supportsMediaUpload": true,
      "mediaUpload": {"accept": ["*/*"], "maxSize": "5120GB"}}}}}
  })");
  ASSERT_TRUE(document.has_value()) << document.error().what();
  EXPECT_EQ(document->name, "drive");
  EXPECT_EQ(document->title, "Google Drive API");
  EXPECT_EQ(document->version, "v3");
  EXPECT_EQ(document->root_url, "https://www.googleapis.com/");
  EXPECT_EQ(document->base_url, "https://www.googleapis.com/drive/v3/");
  EXPECT_EQ(document->service_path, "drive/v3/");
  EXPECT_EQ(document->description, "Files.");
  EXPECT_EQ(document->schemas.at("File").type, "object");
  EXPECT_EQ(document->parameters.at("fields").location, "query");
  const RestMethod& create = document->resources.at("files").methods.at("create");
  EXPECT_EQ(create.id, "drive.files.create");
  EXPECT_EQ(create.path, "files");
  EXPECT_EQ(create.flat_path, "files");
  EXPECT_EQ(create.http_method, "POST");
  EXPECT_EQ(create.parameter_order, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(create.request_ref, "File");
  EXPECT_EQ(create.response_ref, "File");
  EXPECT_EQ(create.scopes, std::vector<std::string>{"https://www.googleapis.com/auth/drive"});
  EXPECT_EQ(create.description, "Creates a file.");
  EXPECT_TRUE(create.supports_media_download);
  EXPECT_TRUE(create.supports_media_upload);
  const MethodParameter& all_drives = create.parameters.at("supportsAllDrives");
  EXPECT_EQ(all_drives.type, "boolean");
  EXPECT_EQ(all_drives.description, "All drives.");
  EXPECT_EQ(all_drives.format, "x");
  EXPECT_EQ(all_drives.enum_values, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(all_drives.required);
}

TEST(GoogleDiscoveryDocument, RefusesMistypedMembersNamingWhereTheyAre) {
  // Every object case is a document with its name and version first.
  auto doc = [](std::string rest) { return R"({"name":"d","version":"v1")" + (rest.empty() ? "" : "," + rest) + "}"; };
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {R"([1])", "invalid type: sequence, expected struct RestDescription at line 1 column 1"},
      {R"({"version":"v1"})", "missing field `name` at line 1 column 16"},
      {"{\"name\":\"d\",\n\"kind\":\"x\"}", "missing field `version` at line 2 column 11"},
      {R"({"name":null,"version":"v1"})", "invalid type: null, expected a string at line 1 column 12"},
      {doc(R"("title": 5)"), "invalid type: integer `5`, expected a string at line 1 column 38"},
      {doc(R"("resources": null)"), "invalid type: null, expected a map at line 1 column 44"},
      {doc(R"("rootUrl": null)"), "invalid type: null, expected a string at line 1 column 42"},
      {doc(R"("resources": {"users": {"methods": {"list": {"parameters": {"id": {"required": "yes"}}}}}})"),
       "invalid type: string \"yes\", expected a boolean at line 1 column 111"},
      {doc(R"("resources": {"u": {"methods": {"m": {"parameters": {"id": {"required": null}}}}}})"),
       "invalid type: null, expected a boolean at line 1 column 103"},
      {doc(R"("resources": {"u": {"methods": null}})"), "invalid type: null, expected a map at line 1 column 62"},
      {doc(R"("resources": {"u": {"methods": {"m": {"scopes": null}}}})"),
       "invalid type: null, expected a sequence at line 1 column 79"},
      {doc(R"("resources": {"users": {"resources": {"labels": []}}})"),
       "invalid type: sequence, expected struct RestResource at line 1 column 76"},
      {doc(R"("resources": {"u": {"methods": {"m": {"scopes": ["a", 1]}}}})"),
       "invalid type: integer `1`, expected a string at line 1 column 83"},
      {doc(R"("resources": {"u": {"methods": {"m": {"path": "a", "path": "b"}}}})"),
       "duplicate field `path` at line 1 column 84"},
      {doc(R"("schemas": {"S": {"additionalProperties": true}})"),
       "invalid type: boolean `true`, expected struct JsonSchemaItems at line 1 column 73"},
      {doc(R"("resources": {"u": {"methods": {"m": {"mediaUpload": {"protocols": {"simple": {"multipart": true}}}}}}})"),
       "missing field `path` at line 1 column 124"},
      {"\xEF\xBB\xBF" + doc(""),
       "syntax error while parsing value - a byte order mark is no JSON whitespace at line 1 column 1"},
      {doc("") + " x",
       "syntax error while parsing value - invalid literal; last read: '\"v1\"} x'; expected end of input at line 1 column 29"},
  };
  for (const auto& c : cases) {
    auto document = parse_rest_description(c.text);
    ASSERT_FALSE(document.has_value()) << c.text;
    EXPECT_EQ(document.error().what(), c.error);
  }
  // Unknown keys repeat freely and are skipped whatever they hold, however deep.
  std::string deep_unknown = std::string(400, '[') + std::string(400, ']');
  EXPECT_TRUE(parse_rest_description(doc(R"("kind": 1, "kind": {"a": [1, {"b": null}]}, "etag": )" + deep_unknown)))
      << "skipped values do not count towards the nesting limit";
  // 127 read levels pass, the 128th is refused: the document, a schema, its items, then nested items.
  auto nested = [&](int items) {
    std::string text = doc(R"("schemas": {"S": )");
    text.pop_back();
    for (int i = 0; i < items; ++i) text += R"({"items": )";
    text += "{}";
    for (int i = 0; i < items; ++i) text += "}";
    return text + "}}";
  };
  EXPECT_TRUE(parse_rest_description(nested(124))) << "127 levels";
  auto too_deep = parse_rest_description(nested(125));
  ASSERT_FALSE(too_deep);
  EXPECT_TRUE(std::string(too_deep.error().what()).starts_with("recursion limit exceeded at line 1 column "))
      << too_deep.error().what();

  // Only a name and a version: empty texts and maps, absent optionals; nulls read as absent where absence is allowed.
  auto least = parse_rest_description(doc(R"("title": null, "baseUrl": null, "resources": {"u": {"methods": {"m": {
      "flatPath": null, "request": {}, "response": null,
      "mediaUpload": {"accept": ["*/*"], "protocols": {"simple": {"path": "/upload/x"}, "resumable": {}}}}}}})"));
  ASSERT_TRUE(least.has_value()) << least.error().what();
  EXPECT_EQ(least->root_url, "");
  EXPECT_EQ(least->service_path, "");
  EXPECT_FALSE(least->title.has_value());
  EXPECT_FALSE(least->base_url.has_value());
  EXPECT_TRUE(least->schemas.empty());
  const RestMethod& m = least->resources.at("u").methods.at("m");
  EXPECT_EQ(m.http_method, "");
  EXPECT_EQ(m.path, "");
  EXPECT_FALSE(m.flat_path.has_value());
  EXPECT_FALSE(m.request_ref.has_value());
  ASSERT_TRUE(m.simple_upload.has_value());
  EXPECT_EQ(m.simple_upload->path, "/upload/x");
  EXPECT_FALSE(m.simple_upload->multipart.has_value()) << "absent, not false";

  // A document nested past the parser's limit fails instead of overflowing the walk.
  std::string deep = R"({"name":"d","version":"v1",)";
  for (int k = 0; k < 300; ++k) deep += R"("resources": {"r": {)";
  for (int k = 0; k < 300; ++k) deep += "}}";
  deep += "}";
  auto far_too_deep = parse_rest_description(deep);
  ASSERT_FALSE(far_too_deep.has_value());
  EXPECT_TRUE(std::string(far_too_deep.error().what()).starts_with("recursion limit exceeded"));
}

}  // namespace
}  // namespace tavrin::mcp

namespace tavrin::mcp {
namespace {

TEST(GoogleHelperSchema, AnswersTheRegistryEntryOrNamesTheUnknownHelper) {
  ToolOutcome send = describe_google_helper("gmail.+send");
  ASSERT_TRUE(send.has_value());
  EXPECT_EQ(send->at("type"), "helper");
  EXPECT_EQ(send->at("name"), "gmail.+send");
  EXPECT_EQ(send->at("description"), "Send a plain-text email with optional from, cc, and bcc.");
  EXPECT_EQ(send->at("inputSchema"), find_google_helper("gmail.+send")->input_schema());
  EXPECT_EQ(describe_google_helper("gmail.+Send").error().what(), "Unknown helper: gmail.+Send");
}

TEST(DiscoveryMethodNames, SplitIntoServiceResourcesAndMethodOrRefused) {
  const struct {
    const char* name;
    const char* service;  // null: refused with `error`
    std::vector<std::string> resources;
    const char* method;
    const char* error;
  } cases[] = {
      {"gmail.users.messages.list", "gmail", {"users", "messages"}, "list", ""},
      {"drive.files.list", "drive", {"files"}, "list", ""},
      {"calendar..x", "calendar", {""}, "x", ""},
      {"gmail.+send", nullptr, {}, "", "Helper tool 'gmail.+send' is not a discovery-backed method"},
      {"docs.a.+b", nullptr, {}, "", "Helper tool 'docs.a.+b' is not a discovery-backed method"},
      {"gmail.users", nullptr, {}, "", "Discovery-backed Google tools must be service.resource.method: gmail.users"},
      {"", nullptr, {}, "", "Discovery-backed Google tools must be service.resource.method: "},
      {"Gmail.users.get", nullptr, {}, "", "Unknown Google Workspace service: Gmail"},
      {".users.get", nullptr, {}, "", "Unknown Google Workspace service: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_discovery_method_name(c.name);
    if (c.service == nullptr) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().what(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().what();
    EXPECT_EQ(parsed->service.name, c.service);
    EXPECT_EQ(parsed->resources, c.resources);
    EXPECT_EQ(parsed->method, c.method);
  }
  const struct {
    const char* name;
    const char* version;
    const char* description;
  } services[] = {
      {"gmail", "v1", "Send, read, and manage email"},
      {"calendar", "v3", "Manage calendars and events"},
      {"drive", "v3", "Manage files, folders, and shared drives"},
  };
  for (const auto& service : services) {
    auto parsed = parse_discovery_method_name(std::string(service.name) + ".r.m");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->service.name, service.name);
    EXPECT_EQ(parsed->service.version, service.version);
    EXPECT_EQ(parsed->service.description, service.description);
  }
}

}  // namespace
}  // namespace tavrin::mcp
