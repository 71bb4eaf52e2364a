#include "support/other_account.hpp"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>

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

std::uint32_t other_account_uid() {
  const passwd* entry = nobody();
  return entry != nullptr ? entry->pw_uid : 65534;
}

ProgramRun run_as_other_account(const std::vector<std::string>& args) {
  const passwd* entry = nobody();
  const std::string uid = std::to_string(entry != nullptr ? entry->pw_uid : 65534);
  const std::string gid = std::to_string(entry != nullptr ? entry->pw_gid : 65534);
  std::vector<std::string> full = {"--reuid=" + uid, "--regid=" + gid, "--clear-groups", "--"};
  full.insert(full.end(), args.begin(), args.end());
  return run_program(kSetpriv, full, {{"HOME", "/"}});
}

std::string status_seen_by_other_account(const std::string& url) {
  std::vector<std::string> args = {kCurl};
  for (auto& arg : curl_args(url)) args.push_back(std::move(arg));
  return run_as_other_account(args).out;
}

std::string status_seen_by_own_account(const std::string& url) { return run_program(kCurl, curl_args(url)).out; }

}  // namespace tavrin::test
