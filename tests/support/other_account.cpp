#include "support/other_account.hpp"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>

namespace tavrin::test {
namespace {

constexpr const char* kSetpriv = "/usr/bin/setpriv";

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

}  // namespace tavrin::test
