#include "support/other_account.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace tavrin::test {
namespace {

constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr const char* kCurl = "/usr/bin/curl";

// The bound only stops a broken server from hanging the test.
std::vector<std::string> curl_args(const std::string& url) {
  return {"--silent", "--insecure", "--noproxy", "*", "--max-time", "120", "--output", "/dev/null", "--write-out",
          "%{http_code}", url};
}

const passwd* nobody() { return ::getpwnam("nobody"); }

}  // namespace

std::optional<std::string> other_account_unavailable() {
  if (::geteuid() != 0) return "switching to another account needs root";
  if (!std::filesystem::exists(kSetpriv)) return "setpriv is not installed";
  if (nobody() == nullptr) return "the machine has no account named nobody";
  return std::nullopt;
}

bool skips_are_failures() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

std::uint32_t other_account_uid() {
  const passwd* entry = nobody();
  return entry != nullptr ? entry->pw_uid : 65534;
}

namespace {

std::vector<std::string> setpriv_args(const std::vector<std::string>& args) {
  const passwd* entry = nobody();
  const std::string uid = std::to_string(entry != nullptr ? entry->pw_uid : 65534);
  const std::string gid = std::to_string(entry != nullptr ? entry->pw_gid : 65534);
  std::vector<std::string> full = {"--reuid=" + uid, "--regid=" + gid, "--clear-groups", "--"};
  full.insert(full.end(), args.begin(), args.end());
  return full;
}

}  // namespace

ProgramRun run_as_other_account(const std::vector<std::string>& args) {
  return run_program(kSetpriv, setpriv_args(args), {{"HOME", "/"}});
}

Result<platform::ChildProcess> spawn_as_other_account(const std::vector<std::string>& args) {
  platform::ProcessOptions options{.program = kSetpriv, .args = setpriv_args(args)};
  options.env = {{"HOME", "/"}, {"PATH", "/usr/bin:/bin"}};
  options.stdin_mode = platform::Stdio::null;
  options.stdout_mode = platform::Stdio::pipe;
  return platform::spawn_process(options);
}

ProgramRun round_trip_as_other_account(const std::string& address, std::uint16_t port, const std::string& bytes) {
  // A server that closes at once may do so before the bytes are written: that is no failure here. The time-out
  // only stops a server that never closes from hanging the test.
  const std::string script = "trap '' PIPE; exec 3<>/dev/tcp/" + address + "/" + std::to_string(port) +
                             " || exit 1; printf '%s' \"$1\" >&3 2>/dev/null; timeout 60 cat <&3 2>/dev/null; exit 0";
  return run_as_other_account({"bash", "-c", script, "bash", bytes});
}

std::string status_seen_by_other_account(const std::string& url) {
  std::vector<std::string> args = {kCurl};
  for (auto& arg : curl_args(url)) args.push_back(std::move(arg));
  return run_as_other_account(args).out;
}

std::string status_seen_by_own_account(const std::string& url) { return run_program(kCurl, curl_args(url)).out; }

}  // namespace tavrin::test
