// fake_telegram_server, the Bot API stand-in a trial runs beside the program: started again on the same state
// folder and port, it presents the certificate the running program already trusts, so that the program's
// channel reconnects without a restart.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/http_client.hpp"
#include "platform/process.hpp"
#include "support/loopback_port.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct StandInRun {
  std::string out;  // what it printed up to its ready line
  std::string ca;   // its ca.pem while it ran
};

// Starts the stand-in and reads its standard output up to the ready line into `out`.
Result<platform::ChildProcess> start_stand_in(const fs::path& state, std::uint16_t port,
                                              const std::string& extra_ca_file, std::string& out) {
  std::map<std::string, std::string> env = test::process_environment();
  env["TAVRIN_EXTRA_CA_FILE"] = extra_ca_file;
  platform::ProcessOptions options{
      .program = test::built_program("fake_telegram_server"),
      .args = {"--state-dir", state.string(), "--port", std::to_string(port)},
      .env = env,
      .stdout_mode = platform::Stdio::pipe,
      .stderr_mode = platform::Stdio::null,
  };
  auto child = platform::spawn_process(options);
  if (!child) return child;
  char buffer[4096];
  while (out.find("ready on") == std::string::npos) {
    const ssize_t n = ::read(child->stdout_pipe().get(), buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return child;
}

void stop_stand_in(const platform::ChildProcess& child) {
  EXPECT_TRUE(child.kill(SIGTERM).has_value());
  EXPECT_EQ(child.wait(), 0u);
}

// Starts the stand-in, reads its standard output up to the ready line, keeps its ca.pem and ends it.
StandInRun run_stand_in(const fs::path& state, std::uint16_t port, const std::string& extra_ca_file) {
  StandInRun run;
  auto child = start_stand_in(state, port, extra_ca_file, run.out);
  EXPECT_TRUE(child.has_value());
  if (!child) return run;
  run.ca = read_file(state / "ca.pem");
  stop_stand_in(*child);
  return run;
}

// The rest of the line of `out` that begins with `prefix`; empty when none does.
std::string line_after(const std::string& out, const std::string& prefix) {
  const std::size_t at = out.find(prefix);
  if (at == std::string::npos) return {};
  const std::size_t from = at + prefix.size();
  return out.substr(from, out.find('\n', from) - from);
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(TelegramStandIn, StartedAgainOnItsStateFolderItKeepsTheCertificateTheProgramTrusts) {
  test::TempDir folder{"tavrin-telegram-stand-in"};
  const fs::path state = folder.path() / "state";
  const fs::path other_ca = folder.path() / "cloud-ca.pem";
  std::ofstream(other_ca) << "-----BEGIN CERTIFICATE-----\nb3RoZXI=\n-----END CERTIFICATE-----\n";
  const std::uint16_t port = test::free_loopback_port();

  const StandInRun first = run_stand_in(state, port, other_ca.string());
  ASSERT_NE(first.out.find("ready on https://127.0.0.1:" + std::to_string(port)), std::string::npos) << first.out;
  EXPECT_EQ(count_of(first.ca, "BEGIN CERTIFICATE"), 2u) << first.ca;
  EXPECT_EQ(first.ca.find(read_file(other_ca)), 0u);

  // The second start is pointed at the first one's ca.pem, as a shell that sourced its lines is.
  const StandInRun second = run_stand_in(state, port, (state / "ca.pem").string());
  EXPECT_EQ(second.ca, first.ca);
}

TEST(TelegramStandIn, AFaultAnswersItsBodyAsWrittenAndRefusesAKeyOfTheWrongType) {
  test::TempDir folder{"tavrin-telegram-fault"};
  const fs::path state = folder.path() / "state";
  std::string out;
  auto child = start_stand_in(state, test::free_loopback_port(), "", out);
  ASSERT_TRUE(child) << child.error().what();
  const std::string api = line_after(out, "ready on ");
  const std::string chat = line_after(out, "export TELEGRAM_CHAT=");
  ASSERT_TRUE(chat.ends_with("/chat")) << out;
  const std::string fault_url = chat.substr(0, chat.size() - 4) + "fault/getMe";
  auto client = HttpClient::create({.extra_ca_pem = read_file(state / "ca.pem")});
  ASSERT_TRUE(client) << client.error().what();

  struct Case {
    std::string fault;
    int fault_status;
    std::string answer;  // getMe's next answer, "status body"
  };
  for (const Case& c : std::vector<Case>{
           {R"({"status":200,"body":{"ok":true,"result":{"id":7,"is_bot":true}}})", 200,
            R"(200 {"ok":true,"result":{"id":7,"is_bot":true}})"},
           {R"({"status":429,"body":"slow down"})", 200, "429 slow down"},
           {"{}", 200, R"(500 {"ok":false,"error_code":500,"description":"fault"})"},
           {R"({"status":"429"})", 400, ""},
       }) {
    HttpClientRequest post("POST", fault_url);
    post.body = c.fault;
    Result<HttpClientResponse> set = client->send_blocking(std::move(post));
    ASSERT_TRUE(set) << set.error().what();
    EXPECT_EQ(set->status, c.fault_status) << c.fault << ": " << set->body;
    if (c.fault_status != 200) {
      EXPECT_NE(set->body.find("wrong type"), std::string::npos) << set->body;
      continue;
    }
    Result<HttpClientResponse> answer = client->send_blocking(HttpClientRequest("GET", api + "/bot123:abc/getMe"));
    ASSERT_TRUE(answer) << answer.error().what();
    EXPECT_EQ(std::to_string(answer->status) + " " + answer->body, c.answer) << c.fault;
  }
  stop_stand_in(*child);
}

}  // namespace
}  // namespace tavrin
