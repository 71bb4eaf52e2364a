#include "fakes/fake_google.hpp"

namespace tavrin::test {
namespace {

// The parameters every method of Google's APIs accepts (a subset).
#define GOOGLE_COMMON_PARAMETERS                                                                               \
  R"("parameters": {"alt": {"type": "string", "location": "query", "enum": ["json", "media"], "default": "json"},)" \
  R"("fields": {"type": "string", "location": "query", "description": "Selector specifying which fields to include."},)" \
  R"("key": {"type": "string", "location": "query"}, "access_token": {"type": "string", "location": "query"},)"   \
  R"("uploadType": {"type": "string", "location": "query"}, "prettyPrint": {"type": "boolean", "location": "query"}})"

constexpr std::string_view kGmail = R"({
 "kind": "discovery#restDescription", "discoveryVersion": "v1", "id": "gmail:v1", "name": "gmail", "version": "v1",
 "title": "Gmail API", "description": "The Gmail API lets you view and manage Gmail mailbox data.",
 "rootUrl": "https://gmail.googleapis.com/", "servicePath": "", "baseUrl": "https://gmail.googleapis.com/",
 "batchPath": "batch", )" GOOGLE_COMMON_PARAMETERS R"(,
 "schemas": {
  "Message": {"id": "Message", "type": "object", "properties": {"id": {"type": "string"}, "threadId": {"type": "string"},
   "labelIds": {"type": "array", "items": {"type": "string"}}, "snippet": {"type": "string"}, "raw": {"type": "string", "format": "byte"}}},
  "ListMessagesResponse": {"id": "ListMessagesResponse", "type": "object", "properties": {
   "messages": {"type": "array", "items": {"$ref": "Message"}}, "nextPageToken": {"type": "string"},
   "resultSizeEstimate": {"type": "integer", "format": "uint32"}}},
  "Profile": {"id": "Profile", "type": "object", "properties": {"emailAddress": {"type": "string"}, "messagesTotal": {"type": "integer"}}}
 },
 "resources": {"users": {
  "methods": {"getProfile": {"id": "gmail.users.getProfile", "path": "gmail/v1/users/{userId}/profile",
   "flatPath": "gmail/v1/users/{userId}/profile", "httpMethod": "GET", "parameterOrder": ["userId"],
   "parameters": {"userId": {"type": "string", "location": "path", "required": true, "default": "me"}},
   "response": {"$ref": "Profile"}, "description": "Gets the current user's Gmail profile.",
   "scopes": ["https://mail.google.com/", "https://www.googleapis.com/auth/gmail.compose",
              "https://www.googleapis.com/auth/gmail.modify", "https://www.googleapis.com/auth/gmail.readonly"]}},
  "resources": {"history": {"methods": {
   "list": {"id": "gmail.users.history.list", "path": "gmail/v1/users/{userId}/history",
    "flatPath": "gmail/v1/users/{userId}/history", "httpMethod": "GET", "parameterOrder": ["userId"],
    "parameters": {"userId": {"type": "string", "location": "path", "required": true, "default": "me"},
     "startHistoryId": {"type": "string", "location": "query", "format": "uint64"},
     "maxResults": {"type": "integer", "location": "query", "format": "uint32", "default": "100"},
     "pageToken": {"type": "string", "location": "query"},
     "historyTypes": {"type": "string", "location": "query", "repeated": true,
      "enum": ["messageAdded", "messageDeleted", "labelAdded", "labelRemoved"]}},
    "description": "Lists the history of all changes to the given mailbox.",
    "scopes": ["https://mail.google.com/", "https://www.googleapis.com/auth/gmail.metadata",
               "https://www.googleapis.com/auth/gmail.modify", "https://www.googleapis.com/auth/gmail.readonly"]}}},
  "messages": {"methods": {
   "list": {"id": "gmail.users.messages.list", "path": "gmail/v1/users/{userId}/messages",
    "flatPath": "gmail/v1/users/{userId}/messages", "httpMethod": "GET", "parameterOrder": ["userId"],
    "parameters": {"userId": {"type": "string", "location": "path", "required": true, "default": "me"},
     "q": {"type": "string", "location": "query", "description": "Only return messages matching the specified query."},
     "maxResults": {"type": "integer", "location": "query", "format": "uint32", "default": "100"},
     "pageToken": {"type": "string", "location": "query", "description": "Page token to retrieve a specific page of results in the list."},
     "labelIds": {"type": "string", "location": "query", "repeated": true},
     "includeSpamTrash": {"type": "boolean", "location": "query", "default": "false"}},
    "response": {"$ref": "ListMessagesResponse"}, "description": "Lists the messages in the user's mailbox.",
    "scopes": ["https://mail.google.com/", "https://www.googleapis.com/auth/gmail.metadata",
               "https://www.googleapis.com/auth/gmail.modify", "https://www.googleapis.com/auth/gmail.readonly"]},
   "get": {"id": "gmail.users.messages.get", "path": "gmail/v1/users/{userId}/messages/{id}",
    "flatPath": "gmail/v1/users/{userId}/messages/{id}", "httpMethod": "GET", "parameterOrder": ["userId", "id"],
    "parameters": {"userId": {"type": "string", "location": "path", "required": true},
     "id": {"type": "string", "location": "path", "required": true},
     "format": {"type": "string", "location": "query", "enum": ["minimal", "full", "raw", "metadata"]},
     "metadataHeaders": {"type": "string", "location": "query", "repeated": true}},
    "response": {"$ref": "Message"}, "description": "Gets the specified message.",
    "scopes": ["https://mail.google.com/", "https://www.googleapis.com/auth/gmail.modify", "https://www.googleapis.com/auth/gmail.readonly"]},
   "send": {"id": "gmail.users.messages.send", "path": "gmail/v1/users/{userId}/messages/send",
    "flatPath": "gmail/v1/users/{userId}/messages/send", "httpMethod": "POST", "parameterOrder": ["userId"],
    "parameters": {"userId": {"type": "string", "location": "path", "required": true}},
    "supportsMediaUpload": true, "mediaUpload": {"accept": ["message/*"], "maxSize": "36700160",
     "protocols": {"simple": {"multipart": true, "path": "/upload/gmail/v1/users/{userId}/messages/send"}}},
    "request": {"$ref": "Message"}, "response": {"$ref": "Message"}, "description": "Sends the specified message.",
    "scopes": ["https://mail.google.com/", "https://www.googleapis.com/auth/gmail.compose",
               "https://www.googleapis.com/auth/gmail.modify", "https://www.googleapis.com/auth/gmail.send"]},
   "insert": {"id": "gmail.users.messages.insert", "path": "gmail/v1/users/{userId}/messages",
    "flatPath": "gmail/v1/users/{userId}/messages", "httpMethod": "POST", "parameterOrder": ["userId"],
    "parameters": {"userId": {"type": "string", "location": "path", "required": true}},
    "request": {"$ref": "Message"}, "response": {"$ref": "Message"},
    "description": "Directly inserts a message into only this user's mailbox.",
    "scopes": ["https://mail.google.com/", "https://www.googleapis.com/auth/gmail.insert"]}
  }}}
 }}
})";

constexpr std::string_view kCalendar = R"({
 "kind": "discovery#restDescription", "id": "calendar:v3", "name": "calendar", "version": "v3",
 "title": "Google Calendar API", "description": "Manipulates events and other calendar data.",
 "rootUrl": "https://www.googleapis.com/", "servicePath": "calendar/v3/", "baseUrl": "https://www.googleapis.com/calendar/v3/",
 )" GOOGLE_COMMON_PARAMETERS R"(,
 "schemas": {
  "Event": {"id": "Event", "type": "object", "properties": {"id": {"type": "string"}, "summary": {"type": "string"},
   "start": {"$ref": "EventDateTime"}, "end": {"$ref": "EventDateTime"}, "attendees": {"type": "array", "items": {"$ref": "EventAttendee"}}}},
  "EventDateTime": {"id": "EventDateTime", "type": "object", "properties": {"dateTime": {"type": "string", "format": "date-time"}, "date": {"type": "string"}}},
  "EventAttendee": {"id": "EventAttendee", "type": "object", "properties": {"email": {"type": "string"}}},
  "Events": {"id": "Events", "type": "object", "properties": {"items": {"type": "array", "items": {"$ref": "Event"}}, "nextPageToken": {"type": "string"}}},
  "CalendarList": {"id": "CalendarList", "type": "object", "properties": {"items": {"type": "array", "items": {"type": "object"}}}}
 },
 "resources": {
  "calendarList": {"methods": {"list": {"id": "calendar.calendarList.list", "path": "users/me/calendarList", "httpMethod": "GET",
   "parameters": {"maxResults": {"type": "integer", "location": "query", "format": "int32"}, "pageToken": {"type": "string", "location": "query"}},
   "response": {"$ref": "CalendarList"}, "description": "Returns the calendars on the user's calendar list.",
   "scopes": ["https://www.googleapis.com/auth/calendar", "https://www.googleapis.com/auth/calendar.readonly"]}}},
  "events": {"methods": {
   "list": {"id": "calendar.events.list", "path": "calendars/{calendarId}/events", "httpMethod": "GET", "parameterOrder": ["calendarId"],
    "parameters": {"calendarId": {"type": "string", "location": "path", "required": true},
     "timeMin": {"type": "string", "location": "query", "format": "date-time"}, "timeMax": {"type": "string", "location": "query", "format": "date-time"},
     "singleEvents": {"type": "boolean", "location": "query"}, "orderBy": {"type": "string", "location": "query", "enum": ["startTime", "updated"]},
     "maxResults": {"type": "integer", "location": "query"}, "pageToken": {"type": "string", "location": "query"}},
    "response": {"$ref": "Events"}, "description": "Returns events on the specified calendar.",
    "scopes": ["https://www.googleapis.com/auth/calendar", "https://www.googleapis.com/auth/calendar.events.readonly"]},
   "insert": {"id": "calendar.events.insert", "path": "calendars/{calendarId}/events", "httpMethod": "POST", "parameterOrder": ["calendarId"],
    "parameters": {"calendarId": {"type": "string", "location": "path", "required": true},
     "conferenceDataVersion": {"type": "integer", "location": "query", "format": "int32"},
     "sendUpdates": {"type": "string", "location": "query", "enum": ["all", "externalOnly", "none"]}},
    "request": {"$ref": "Event"}, "response": {"$ref": "Event"}, "description": "Creates an event.",
    "scopes": ["https://www.googleapis.com/auth/calendar", "https://www.googleapis.com/auth/calendar.events"]}
  }}
 }
})";

constexpr std::string_view kDrive = R"({
 "kind": "discovery#restDescription", "id": "drive:v3", "name": "drive", "version": "v3",
 "title": "Google Drive API", "description": "The Google Drive API allows clients to access resources from Google Drive.",
 "rootUrl": "https://www.googleapis.com/", "servicePath": "drive/v3/", "baseUrl": "https://www.googleapis.com/drive/v3/",
 )" GOOGLE_COMMON_PARAMETERS R"(,
 "schemas": {
  "File": {"id": "File", "type": "object", "properties": {"id": {"type": "string"}, "name": {"type": "string"},
   "mimeType": {"type": "string"}, "parents": {"type": "array", "items": {"type": "string"}}}},
  "FileList": {"id": "FileList", "type": "object", "properties": {"files": {"type": "array", "items": {"$ref": "File"}}, "nextPageToken": {"type": "string"}}},
  "About": {"id": "About", "type": "object", "properties": {"kind": {"type": "string"}}}
 },
 "resources": {
  "about": {"methods": {"get": {"id": "drive.about.get", "path": "about", "httpMethod": "GET", "response": {"$ref": "About"},
   "description": "Gets information about the user, the user's Drive, and system capabilities.",
   "scopes": ["https://www.googleapis.com/auth/drive", "https://www.googleapis.com/auth/drive.readonly"]}}},
  "files": {"methods": {
   "list": {"id": "drive.files.list", "path": "files", "flatPath": "files", "httpMethod": "GET",
    "parameters": {"q": {"type": "string", "location": "query"}, "pageSize": {"type": "integer", "location": "query", "format": "int32"},
     "pageToken": {"type": "string", "location": "query"}, "orderBy": {"type": "string", "location": "query"}},
    "response": {"$ref": "FileList"}, "description": "Lists the user's files.",
    "scopes": ["https://www.googleapis.com/auth/drive", "https://www.googleapis.com/auth/drive.readonly"]},
   "get": {"id": "drive.files.get", "path": "files/{fileId}", "flatPath": "files/{fileId}", "httpMethod": "GET", "parameterOrder": ["fileId"],
    "parameters": {"fileId": {"type": "string", "location": "path", "required": true}},
    "supportsMediaDownload": true, "useMediaDownloadService": true, "response": {"$ref": "File"},
    "description": "Gets a file's metadata or content by ID.",
    "scopes": ["https://www.googleapis.com/auth/drive", "https://www.googleapis.com/auth/drive.readonly"]},
   "create": {"id": "drive.files.create", "path": "files", "flatPath": "files", "httpMethod": "POST",
    "parameters": {"supportsAllDrives": {"type": "boolean", "location": "query"}},
    "supportsMediaUpload": true, "mediaUpload": {"accept": ["*/*"], "maxSize": "5497558138880",
     "protocols": {"simple": {"multipart": true, "path": "/upload/drive/v3/files"}}},
    "request": {"$ref": "File"}, "response": {"$ref": "File"}, "description": "Creates a file.",
    "scopes": ["https://www.googleapis.com/auth/drive", "https://www.googleapis.com/auth/drive.file"]}
  }}
 }
})";

// The worked example of a method description: a document-level "alt" and "key", one self-referring
// schema, and one method whose request and response both name it.
constexpr std::string_view kDemo = R"({
 "name": "demo", "version": "v1", "rootUrl": "https://demo.googleapis.com/", "servicePath": "",
 "parameters": {"alt": {"type": "string", "location": "query", "enum": ["json"]}, "key": {"type": "string", "location": "query"}},
 "schemas": {"Item": {"id": "Item", "type": "object", "required": ["name"], "properties": {
   "name": {"type": "string", "description": "Name"}, "children": {"type": "array", "items": {"$ref": "Item"}}}}},
 "resources": {"items": {"methods": {"insert": {"id": "demo.items.insert", "httpMethod": "POST", "path": "items",
   "scopes": ["s1"], "parameters": {"itemId": {"type": "string", "required": true, "location": "path"}},
   "request": {"$ref": "Item"}, "response": {"$ref": "Item"}}}}}
})";

#undef GOOGLE_COMMON_PARAMETERS

}  // namespace

FakeGoogle::FakeGoogle() : server_({.tls = true, .certificate_hosts = hosts()}) {
  for (std::string_view api : {"gmail", "calendar", "drive"}) {
    const std::string version = api == "gmail" ? "v1" : "v3";
    server_.on("GET", "/discovery/v1/apis/" + std::string(api) + "/" + version + "/rest",
               FakeReply{.headers = {{"Content-Type", "application/json; charset=UTF-8"}},
                         .body = std::string(discovery_document(api))});
  }
}

const std::vector<std::string>& FakeGoogle::hosts() {
  static const std::vector<std::string> kHosts = {"www.googleapis.com", "gmail.googleapis.com", "oauth2.googleapis.com"};
  return kHosts;
}

HttpClientConfig FakeGoogle::client_config() const {
  HttpClientConfig config;
  config.extra_ca_pem = server_.certificate_pem();
  for (const std::string& host : hosts())
    config.fixed_addresses.push_back({.host = host, .port = 443, .address = "127.0.0.1", .connect_port = server_.port()});
  return config;
}

std::string FakeGoogle::resolve_entries() const {
  std::string out;
  for (const std::string& host : hosts()) {
    if (!out.empty()) out += ',';
    out += host + ":443:127.0.0.1:" + std::to_string(server_.port());
  }
  return out;
}

std::string_view FakeGoogle::discovery_document(std::string_view api) {
  if (api == "gmail") return kGmail;
  if (api == "calendar") return kCalendar;
  if (api == "drive") return kDrive;
  return kDemo;
}

}  // namespace tavrin::test
