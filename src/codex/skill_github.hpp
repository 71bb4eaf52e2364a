// Skills from public GitHub repositories: the one REST request made (a branch's recursive tree), the
// raw-content URL of a file, the messages for unsuccessful answers, the download of a skill folder into
// a local folder, its installation into the library, and the catalog and preview commands.
//
// Requests are anonymous, HTTPS only (redirects included) and bounded to 30 seconds each. The hosts are
// GitHub's own unless the caller's GitHubEndpoints name others (stand-ins on loopback); the program's come from
// TAVRIN_GITHUB_API_BASE / TAVRIN_GITHUB_RAW_BASE.
//
//   auto names = co_await install_skill_in(home, "anthropics", "https://github.com/o/r/tree/main/pdf", "PDF");
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "codex/skill_sources.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/http_client.hpp"
#include "core/runtime.hpp"

namespace tavrin::codex {

inline constexpr std::string_view kGithubApiBase = "https://api.github.com";
inline constexpr std::string_view kGithubRawBase = "https://raw.githubusercontent.com";

struct GitHubEndpoints {
  std::string api_base{kGithubApiBase};
  std::string raw_base{kGithubRawBase};
  // The clients' stand-in certificates and addresses; none: read_http_environment() as each is made.
  std::optional<HttpEnvironment> http{};
  // Names the stage folders of an install or import.
  std::shared_ptr<const Clock> clock = shared_real_clock();
};
// GitHub's hosts or the overrides of the environment, with read_http_environment().
GitHubEndpoints github_endpoints(std::shared_ptr<ExtraCaFiles> ca_files);

struct GitHubTreeEntry {
  std::string path;
  std::string type;  // "blob", "tree" or "commit"
};
struct GitHubTreeResponse {
  std::vector<GitHubTreeEntry> tree;
  bool truncated = false;
};
// The reply of the tree request; "parse GitHub tree: <reason>" when it is not one.
[[nodiscard]] Result<GitHubTreeResponse> parse_github_tree(std::string_view body);

// "create GitHub client: <error>" when the client cannot be built.
[[nodiscard]] Result<HttpClient> github_http_client(std::optional<HttpEnvironment> http);

// The message for an unsuccessful answer; none for a 2xx status.
std::optional<std::string> github_status_message(int status, const HttpHeaders& headers, std::string_view purpose);
// The response itself when its status is a success; otherwise it is dropped unread and the message given.
[[nodiscard]] Result<HttpBodyStream> check_github_response(HttpBodyStream response, std::string_view purpose);

[[nodiscard]] Task<Result<GitHubTreeResponse>> fetch_github_tree(const HttpClient& client, const GitHubEndpoints& hosts,
                                                                 std::string owner, std::string repo,
                                                                 std::string branch, std::string purpose);

// `raw_base/<owner>/<repo>/<branch>/<file path pieces>`, each a whole percent-encoded segment.
[[nodiscard]] Result<std::string> github_raw_url(std::string_view raw_base, const GitHubSkillLocation& location,
                                                 std::string_view file_path);

// "Skill contains multiple SKILL.md entrypoints" when two files directly under `prefix` are entry files.
[[nodiscard]] Status ensure_single_tree_entrypoint(const std::vector<GitHubTreeEntry>& entries, std::string_view prefix);

// Downloads every file of the skill folder at `location` into `destination` (which exists), each streamed
// to disk. What was written stays on failure; removing it is the caller's part.
[[nodiscard]] Task<Status> install_github_skill(GitHubSkillLocation location, std::filesystem::path destination,
                                               GitHubEndpoints hosts = github_endpoints(nullptr));

// Installs into `<home>/skills/<source slug>/<name slug>` through a staged folder; an older copy gives way
// only once the new one is in place. Answers the skill names after the install.
[[nodiscard]] Task<Result<std::vector<std::string>>> install_skill_in(std::filesystem::path home, std::string source,
                                                                     std::string item_url, std::string name,
                                                                     GitHubEndpoints hosts = github_endpoints(nullptr));

// Every entry of the branch's tree as [{path, type}], in GitHub's order.
[[nodiscard]] Task<Result<nlohmann::ordered_json>> list_github_tree(std::string owner, std::string repo,
                                                                    std::string branch,
                                                                    GitHubEndpoints hosts = github_endpoints(nullptr));
// {kind, content} of one file of the skill folder at `item_url`; at most its class's limit is kept in memory.
[[nodiscard]] Task<Result<nlohmann::ordered_json>> read_github_skill_file(std::string item_url, std::string file_path,
                                                                          GitHubEndpoints hosts = github_endpoints(nullptr));

}  // namespace tavrin::codex
