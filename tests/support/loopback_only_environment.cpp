// Linked into every test and benchmark program: whatever they start (the desktop program included)
// finds the maker cloud, the update feed, the model download hosts, the agent runtime's package host, the web
// search's result pages, GitHub and the messaging services at a closed loopback port, so no run sends a request
// off this machine (a test hands its own stand-ins to the code it drives).
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
  // A child forked by a test (a fast death test, a test's own fork) runs the exit handlers of this
  // process too; only the program that made the folder removes it.
  std::atexit([] {
    if (::getpid() == owner) remove_tree(root);
  });
  return 0;
}();

}  // namespace
