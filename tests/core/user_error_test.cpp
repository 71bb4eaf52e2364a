#include "core/user_error.hpp"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

// The lower layers' messages a command can end in, and what the user reads instead.
TEST(UserErrorText, LowLevelMessagesBecomeSentences) {
  const struct {
    const char* raw;
    const char* user;
  } cases[] = {
      // The JSON reader.
      {"Invalid google.json: [json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
       "parsing value - unexpected end of input; expected '[', '{', or a literal",
       "Invalid google.json: the text is empty or ends too soon to be JSON."},
      {"[json.exception.parse_error.101] parse error at line 2, column 3: syntax error while parsing object",
       "The text is not valid JSON."},
      {"read settings: [json.exception.type_error.302] type must be string, but is number",
       "read settings: a value in it has the wrong type."},
      {"[json.exception.out_of_range.403] key 'id' not found", "A value it needs is missing."},
      // curl and the socket layer.
      {"backend error: GET https://api.example.com/v1/responses: Could not resolve host: api.example.com",
       "backend error: GET https://api.example.com/v1/responses: api.example.com could not be reached: its address "
       "could not be found. Check your internet connection and that api.example.com is the right address, then try "
       "again."},
      {"Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server",
       "127.0.0.1 refused the connection. Check your internet connection and that 127.0.0.1 is the right address, "
       "then try again."},
      {"GET https://host.example/x: Timeout was reached",
       "GET https://host.example/x: host.example did not answer in time. Check your internet connection and "
       "that host.example is the right address, then try again."},
      {"SSL certificate problem: unable to get local issuer certificate",
       "The server could not be reached: its certificate could not be verified. Check your internet connection, then "
       "try again."},
      // SQLite, also inside the app database's call wrapper.
      {"app sqlite call: Error(\"database is locked\")", "The database is busy with another task; try again in a moment."},
      {"app sqlite call: Error(\"an uncertain send needs reconciliation or explicit duplicate-risk acknowledgement\")",
       "an uncertain send needs reconciliation or explicit duplicate-risk acknowledgement"},
      {"open memory db: file is not a database",
       "open memory db: the database file is damaged or was written with another key; restart Tavrin, and if this "
       "keeps happening sign in again."},
      {"no such table: radar_todos",
       "The database is missing part of its structure; restart Tavrin to bring it up to date."},
      // The file system.
      {"filesystem error: cannot copy: No such file or directory [/tmp/a]",
       "/tmp/a: the file or folder does not exist."},
      {"write /srv/out.json: Permission denied", "write /srv/out.json: permission was denied; check the file's owner "
                                                 "and permissions."},
      {"prepare /srv/strategies.json: Operation not permitted",
       "prepare /srv/strategies.json: the change was not permitted; check the file's and its folder's owner, "
       "permissions and attributes (lsattr)."},
      // Texts of our own pass through unchanged.
      {"Sign in before accessing personal data", "Sign in before accessing personal data"},
      {"Select a supported action approval mode before sending a message.",
       "Select a supported action approval mode before sending a message."},
      {"command send_message missing required key threadId", "command send_message missing required key threadId"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(user_error_text(c.raw), c.user) << c.raw;
}

TEST(UserErrorText, HostAndWordsOfANetworkFailure) {
  EXPECT_EQ(failure_host("Could not resolve host: api.example.com"), "api.example.com");
  EXPECT_EQ(failure_host("connection failed: getaddrinfo ENOTFOUND web.whatsapp.com"), "web.whatsapp.com");
  EXPECT_EQ(failure_host("GET https://registry.npmjs.org:443/@openai/codex/-/codex.tgz: boom"), "registry.npmjs.org");
  EXPECT_EQ(failure_host("GET https://user:secret@host.example/x"), "host.example") << "user information never shows";
  EXPECT_EQ(failure_host("no host here"), std::nullopt);
  EXPECT_EQ(network_failure_words("getaddrinfo ENOTFOUND web.whatsapp.com"), "its address could not be found");
  EXPECT_EQ(network_failure_words("Connection refused"), "refused the connection");
  EXPECT_EQ(network_failure_words("status 500"), std::nullopt);
}

}  // namespace
}  // namespace tavrin
