// Linked into every test and benchmark program: whatever they start (the desktop program included)
// finds the maker cloud, the update feed, the model download hosts, the agent runtime's package host, the web
// search's result pages, GitHub and the messaging services at a closed loopback port, so no run sends a request
// off this machine (a test hands its own stand-ins to the code it drives). The program and what it starts
// also run under a UTF-8 locale, with a local router port of their own and the checkout's folders named,
// whatever the shell that started them set.
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace {

[[maybe_unused]] const int g_loopback_only = [] {
  const struct {
    const char* variable;
    const char* closed;
  } services[] = {
      {"TAVRIN_API_BASE_URL", "https://127.0.0.1:9"},          {"TAVRIN_UPDATE_BASE", "https://127.0.0.1:9"},
      {"TAVRIN_MODEL_HUB_BASE", "https://127.0.0.1:9"},        {"TAVRIN_LLAMA_RELEASE_BASE", "https://127.0.0.1:9"},
      {"TAVRIN_CODEX_DOWNLOAD_BASE", "https://127.0.0.1:9"},   {"TAVRIN_SEARCH_HTML_URL", "https://127.0.0.1:9/html/"},
      {"TAVRIN_SEARCH_LITE_URL", "https://127.0.0.1:9/lite/"}, {"TAVRIN_GITHUB_API_BASE", "https://127.0.0.1:9"},
      {"TAVRIN_GITHUB_RAW_BASE", "https://127.0.0.1:9/raw"},   {"TAVRIN_TELEGRAM_API_BASE_URL", "https://127.0.0.1:9"},
      {"TAVRIN_SLACK_API_BASE_URL", "https://127.0.0.1:9"},    {"TAVRIN_DISCORD_API_BASE_URL", "https://127.0.0.1:9"},
      {"TAVRIN_DISCORD_GATEWAY_URL", "wss://127.0.0.1:9"},
  };
  for (const auto& [variable, closed] : services) ::setenv(variable, closed, 1);
  return 0;
}();

namespace fs = std::filesystem;

// Text handed to and read from the programs a test starts (window titles, typed text, file names) is UTF-8:
// a shell without a locale (a minimal container, `env -i`) would leave them in ASCII. Set for everything the
// program starts; the program itself keeps the "C" locale every C++ program starts in. A test program
// started by a test (its helper runs) keeps the locale that test gave it.
[[maybe_unused]] const int g_utf8_locale = [] {
  if (std::getenv("TAVRIN_TEST_PRIVATE_ROOT") != nullptr) return 0;
  ::setenv("LANG", "C.UTF-8", 1);
  ::setenv("LC_ALL", "C.UTF-8", 1);
  ::unsetenv("LANGUAGE");
  return 0;
}();

// The checkout and build folders, which ctest names for the suites and which a program run by hand would
// otherwise lack (the tests that run the repository's scripts and fakes read them).
[[maybe_unused]] const int g_checkout_folders = [] {
#if defined(TAVRIN_TEST_SOURCE_DIR) && defined(TAVRIN_TEST_BINARY_DIR)
  ::setenv("TAVRIN_SOURCE_DIR", TAVRIN_TEST_SOURCE_DIR, 0);
  ::setenv("TAVRIN_BINARY_DIR", TAVRIN_TEST_BINARY_DIR, 0);
#endif
  return 0;
}();

// The local router's port for every desktop program a test starts: the default one belongs to the user's
// own running program, which a test must neither take nor reach. Chosen below the kernel's ephemeral range
// and claimed among the test programs (an abstract socket name, freed when this process ends), as the
// support library's free_loopback_port does, which starts from another point of the range.
std::uint16_t claim_router_port() {
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  const int bottom = std::max(1024, low - 12000);
  const int span = low - bottom;
  for (int tried = 0; span > 0 && tried < span; ++tried) {
    const auto port = static_cast<std::uint16_t>(bottom + (static_cast<int>(::getpid()) * 7919 + span / 2 + tried) % span);
    const int claim = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (claim < 0) break;
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    const std::string text = "tavrin-test-port-" + std::to_string(port);
    std::memcpy(name.sun_path + 1, text.data(), text.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + text.size());
    if (::bind(claim, reinterpret_cast<sockaddr*>(&name), length) != 0) {
      ::close(claim);
      continue;
    }
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool free = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (probe >= 0) ::close(probe);
    if (free) return port;  // the claim stays open for the life of the process
    ::close(claim);
  }
  return 0;
}

// Names the private folder of the test program that made it; a test program started by another (a death
// test's child, a helper run of the same binary) finds it set and keeps to its parent's folders.
constexpr const char* kPrivateRoot = "TAVRIN_TEST_PRIVATE_ROOT";

// Removes `path` and everything under it without following links, giving folders back the owner's rights
// a test may have taken away.
void remove_tree(const fs::path& path) {
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() == fs::file_type::directory) {
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) remove_tree(it->path());
  }
  fs::remove(path, ec);
}

// HOME and the XDG folders point into a fresh folder of this program's own, removed when it exits, so that
// neither the tests nor the programs they start read or write the folders of the user running them. A
// test that needs other folders still sets its own over these.
[[maybe_unused]] const int g_private_folders = [] {
  if (const char* inherited = std::getenv(kPrivateRoot); inherited != nullptr && inherited[0] == '/') return 0;
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  std::string pattern = (temp / "tavrin-test-home-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("tests: make the private home folder");
    std::_Exit(1);
  }
  static const fs::path root = pattern;
  static const pid_t owner = ::getpid();
  const struct {
    const char* variable;
    const char* folder;
  } folders[] = {{"HOME", "home"},          {"XDG_DATA_HOME", "data"},   {"XDG_CONFIG_HOME", "config"},
                 {"XDG_CACHE_HOME", "cache"}, {"XDG_STATE_HOME", "state"}, {"XDG_RUNTIME_DIR", "run"}};
  for (const auto& [variable, folder] : folders) {
    const fs::path path = root / folder;
    fs::create_directory(path, ec);
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
    ::setenv(variable, path.c_str(), 1);
  }
  ::setenv(kPrivateRoot, root.c_str(), 1);
  ::setenv("TAVRIN_TEST_PRIVATE_ROOT_OWNER", std::to_string(owner).c_str(), 1);
  // What the sanitizers find in a program a test starts goes to a file of this folder (report.<pid>),
  // which the test program reads at the end of each test and fails it with: on a child's standard error
  // a report would pass unseen. This program's own reports still go to its standard error (its sanitizers
  // read their options before this runs).
  const fs::path reports = root / "sanitizer";
  fs::create_directory(reports, ec);
  for (const char* variable : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    const char* inherited_options = std::getenv(variable);
    std::string options = inherited_options != nullptr ? inherited_options : "";
    if (!options.empty()) options += ':';
    // Without the tally of suppressed leaks that LeakSanitizer writes at every exit once one matched.
    options += "log_path=" + (reports / "report").string() + ":print_suppressions=0";
    ::setenv(variable, options.c_str(), 1);
  }
  // A test that needs the default port or another one sets its own over this.
  if (const std::uint16_t port = claim_router_port(); port != 0) ::setenv("TAVRIN_ROUTING_PORT", std::to_string(port).c_str(), 1);
  // A child forked by a test (a fast death test, a test's own fork) runs the exit handlers of this
  // process too; only the program that made the folder removes it.
  std::atexit([] {
    if (::getpid() == owner) remove_tree(root);
  });
  return 0;
}();

}  // namespace
