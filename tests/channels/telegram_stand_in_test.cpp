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

#include <gtest/gtest.h>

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

// Starts the stand-in, reads its standard output up to the ready line, keeps its ca.pem and ends it.
StandInRun run_stand_in(const fs::path& state, std::uint16_t port, const std::string& extra_ca_file) {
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
  EXPECT_TRUE(child.has_value());
  StandInRun run;
  if (!child) return run;
  char buffer[4096];
  while (run.out.find("ready on") == std::string::npos) {
    const ssize_t n = ::read(child->stdout_pipe().get(), buffer, sizeof buffer);
    if (n <= 0) break;
    run.out.append(buffer, static_cast<std::size_t>(n));
  }
  run.ca = read_file(state / "ca.pem");
  EXPECT_TRUE(child->kill(SIGTERM).has_value());
  EXPECT_EQ(child->wait(), 0u);
  return run;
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

}  // namespace
}  // namespace tavrin
