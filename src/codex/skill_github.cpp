#include "codex/skill_github.hpp"

#include <charconv>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "codex/skill_files.hpp"
#include "codex/skill_import.hpp"
#include "codex/skills.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/text.hpp"
#include "models/providers/commands.hpp"
#include "platform/owner_only.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::codex {

namespace fs = std::filesystem;

namespace {
namespace skill_github_impl {

std::string env_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : std::string(fallback);
}

std::string_view without_trailing_slash(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return base;
}

HttpClientRequest github_get(std::string url) {
  HttpClientRequest request("GET", std::move(url));
  request.set_header("User-Agent", "Tavrin");
  return request;
}

// The bytes of a raw-URL segment that are written as escapes: controls, space, the characters that would
// end or restructure a path segment, and everything outside ASCII.
bool escaped_in_segment(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return true;
  return std::string_view("\"#<>?`{}/%\\").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string encode_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (escaped_in_segment(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

// Sends a GET and checks its status; the body is left unread for the caller.
// The two texts are literals or outlive the call.
Task<Result<HttpBodyStream>> open_checked(const HttpClient& client, std::string url, std::string_view send_prefix,
                                          std::string_view purpose) {
  HttpClientRequest request = github_get(std::move(url));
  auto opened = co_await client.open(std::move(request));
  if (!opened) co_return fail(std::string(send_prefix) + opened.error().what());
  co_return check_github_response(std::move(*opened), purpose);
}

// Writes the body chunk by chunk as it arrives, so a large file never sits whole in memory.
Status stream_to_file(HttpBodyStream& stream, const fs::path& target) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno_error("write skill file", errno));
  Status result{};
  while (result) {
    auto chunk = stream.next_blocking();
    if (!chunk) {
      result = fail("read skill file: " + chunk.error().what());
      break;
    }
    if (!*chunk) break;
    const std::string& bytes = **chunk;
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        result = fail(errno_error("write skill file", errno));
        break;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  if (::close(fd) != 0 && result) result = fail(errno_error("write skill file", errno));
  return result;
}

Task<Status> download_skill_file(const HttpClient& client, std::string url, fs::path target) {
  auto stream = co_await open_checked(client, std::move(url), "download skill file: ", "download a skill file");
  if (!stream) co_return std::unexpected(stream.error());
  auto shared = std::make_shared<HttpBodyStream>(std::move(*stream));
  auto work = [shared, target] { return stream_to_file(*shared, target); };
  co_return co_await run_blocking(std::move(work));
}

std::string system_message(int error) { return std::generic_category().message(error); }

// Moves the staged skill to `final_folder` below `root`. An older copy is first set aside beside the stage
// and comes back when the new one cannot be placed, so a failed install never costs the user the skill
// they had. The folder that holds it is reached from the root without following a link, so a link put
// there after the check cannot move (or delete) a folder outside the library.
Status place_install(const fs::path& root, const fs::path& stage, const fs::path& final_folder) {
  platform::UniqueFd staging(::open(stage.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!staging) return fail("move skill into place: " + system_message(errno));
  const std::string stage_name = stage.filename().string();
  const std::string aside = stage_name + ".previous";
  const std::string name = final_folder.filename().string();
  const fs::path holder = final_folder.parent_path();
  auto parent = open_library_folder(root, holder);
  bool had_older = false;
  if (parent) {
    struct stat st {};
    // Followed, as for any test of what exists there: a link to nothing is no older copy.
    had_older = ::fstatat(parent->get(), name.c_str(), &st, 0) == 0;
    // Only a skill folder (or a link, which goes as itself) is replaced: a plain file of the user's that sits
    // where the skill would go is no older copy to delete.
    struct stat own {};
    if (had_older && ::fstatat(parent->get(), name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(own.st_mode) &&
        !S_ISDIR(own.st_mode)) {
      return fail("replace existing skill: " + system_message(ENOTDIR));
    }
    if (had_older && ::renameat(parent->get(), name.c_str(), staging.get(), aside.c_str()) != 0) {
      return fail("replace existing skill: " + system_message(errno));
    }
  } else if (parent.error().code() != "errno:" + std::to_string(ENOENT)) {
    return fail(library_failure_text("replace existing skill: ", parent.error()));
  } else {
    parent = make_library_folder(root, holder, "create skill parent dir: ");
    if (!parent) return fail(std::move(parent).error());
  }
  if (::renameat(staging.get(), stage_name.c_str(), parent->get(), name.c_str()) != 0) {
    const std::string message = "move skill into place: " + system_message(errno);
    if (had_older) (void)::renameat(staging.get(), aside.c_str(), parent->get(), name.c_str());
    return fail(message);
  }
  if (had_older) (void)platform::remove_tree_at(staging.get(), aside);
  return Status{};
}

Task<Status> stage_install(GitHubSkillLocation location, fs::path root, fs::path stage, fs::path final_folder,
                          GitHubEndpoints hosts) {
  if (Status fetched = co_await install_github_skill(std::move(location), stage, std::move(hosts)); !fetched)
    co_return fetched;
  if (Status normal = co_await normalize_skill_entrypoint(stage); !normal) co_return normal;
  auto place = [root, stage, final_folder] { return place_install(root, stage, final_folder); };
  co_return co_await run_blocking(std::move(place));
}

// A tree entry as the other records are read: an object (other members skipped) or the array
// [path, type].
Result<GitHubTreeEntry> read_tree_entry(const nlohmann::ordered_json& entry) {
  static constexpr std::string_view kRecord = "struct GitHubTreeEntry";
  if (entry.is_array()) {
    if (entry.size() != 2) {
      return fail("invalid length " + std::to_string(entry.size()) + ", expected " + std::string(kRecord) +
                  " with 2 elements");
    }
    for (const auto& value : entry) {
      if (!value.is_string()) return std::unexpected(json_invalid_type(value, "a string"));
    }
    return GitHubTreeEntry{entry[0].get<std::string>(), entry[1].get<std::string>()};
  }
  static constexpr JsonField kFields[] = {{"path", JsonFieldType::string, true}, {"type", JsonFieldType::string, true}};
  TAVRIN_RETURN_IF_ERROR(check_json_record(entry, kRecord, kFields));
  return GitHubTreeEntry{entry.at("path").get<std::string>(), entry.at("type").get<std::string>()};
}

}  // namespace skill_github_impl
}  // namespace

using namespace skill_github_impl;

GitHubEndpoints github_endpoints(std::shared_ptr<ExtraCaFiles> ca_files) {
  return {.api_base = env_or("TAVRIN_GITHUB_API_BASE", kGithubApiBase),
          .raw_base = env_or("TAVRIN_GITHUB_RAW_BASE", kGithubRawBase),
          .http = read_http_environment(std::move(ca_files))};
}

Result<GitHubTreeResponse> parse_github_tree(std::string_view body) {
  // The strict reader refuses a member given twice, which would otherwise leave the entry's path to
  // whichever copy the JSON library kept.
  auto parsed = parse_ordered_json_strict(body);
  if (!parsed) return fail("parse GitHub tree: " + parsed.error().message());
  nlohmann::ordered_json doc = std::move(*parsed);
  if (!doc.is_object()) return fail("parse GitHub tree: expected an object");
  const auto tree = doc.find("tree");
  if (tree == doc.end() || !tree->is_array()) return fail("parse GitHub tree: missing array `tree`");
  GitHubTreeResponse out;
  if (const auto truncated = doc.find("truncated"); truncated != doc.end() && !truncated->is_null()) {
    if (!truncated->is_boolean()) return fail("parse GitHub tree: `truncated` is not a boolean");
    out.truncated = truncated->get<bool>();
  }
  out.tree.reserve(tree->size());
  for (const auto& entry : *tree) {
    auto read = read_tree_entry(entry);
    if (!read) {
      return fail("parse GitHub tree: tree entry " + std::to_string(out.tree.size()) + ": " + read.error().what());
    }
    out.tree.push_back(std::move(*read));
  }
  return out;
}

Result<HttpClient> github_http_client(std::optional<HttpEnvironment> http) {
  auto client = HttpClient::create({
      .total_timeout = std::chrono::seconds(30),
      .min_tls = TlsVersion::v1_2,
      // A redirect is followed only to another HTTPS address.
      .https_only = true,
      .follow_redirects = true,
      .max_redirects = 10,
      .proxy = ProxyMode::system,
      .environment = std::move(http),
  });
  if (!client) return fail("create GitHub client: " + client.error().what());
  return client;
}

std::optional<std::string> github_status_message(int status, const HttpHeaders& headers, std::string_view purpose) {
  if (status >= 200 && status <= 299) return std::nullopt;
  const auto remaining = headers.get("x-ratelimit-remaining");
  const bool exhausted = remaining && *remaining == "0";
  const bool retry_after = headers.get("retry-after").has_value();
  const std::string phrase(purpose);
  if (status == 429 || (status == 403 && (exhausted || retry_after))) {
    return "GitHub rate limit reached while trying to " + phrase +
           ". Unauthenticated requests are capped per hour; wait a few minutes and try again.";
  }
  if (status == 404) {
    return "GitHub could not find the skill while trying to " + phrase +
           " (404). Its repository, branch, or path may have moved.";
  }
  if (status == 403) return "GitHub denied access while trying to " + phrase + " (403). The repository may be private.";
  return "GitHub request failed while trying to " + phrase + " (" + std::to_string(status) + " " +
         std::string(models::providers::http_reason_phrase(status)) + ").";
}

Result<HttpBodyStream> check_github_response(HttpBodyStream response, std::string_view purpose) {
  if (auto message = github_status_message(response.status(), response.headers(), purpose)) return fail(*message);
  return response;
}

Task<Result<GitHubTreeResponse>> fetch_github_tree(const HttpClient& client, const GitHubEndpoints& hosts,
                                                   std::string owner, std::string repo, std::string branch,
                                                   std::string purpose) {
  const std::string url = std::string(without_trailing_slash(hosts.api_base)) + "/repos/" + form_encode(owner) + "/" +
                          form_encode(repo) + "/git/trees/" + form_encode(branch) + "?recursive=1";
  const std::string send_prefix = purpose + ": ";
  auto stream = co_await open_checked(client, url, send_prefix, purpose);
  if (!stream) co_return std::unexpected(stream.error());
  auto body = co_await stream->read_all();
  if (!body) co_return fail("parse GitHub tree: " + body.error().what());
  co_return parse_github_tree(*body);
}

Result<std::string> github_raw_url(std::string_view raw_base, const GitHubSkillLocation& location,
                                   std::string_view file_path) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return fail("build download URL");
  const std::string base(raw_base);
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, base.c_str(), 0); rc != CURLUE_OK) {
    return fail(std::string("build download URL: ") + curl_url_strerror(rc));
  }
  char* query = nullptr;
  const bool has_query = curl_url_get(parsed.get(), CURLUPART_QUERY, &query, 0) == CURLUE_OK;
  curl_free(query);
  if (has_query || base.find('#') != std::string::npos) return fail("build download URL");
  std::string url(without_trailing_slash(raw_base));
  for (const std::string* part : {&location.owner, &location.repo, &location.branch}) url += "/" + encode_segment(*part);
  std::size_t start = 0;
  while (true) {
    const std::size_t end = file_path.find('/', start);
    const std::string_view piece = file_path.substr(start, end == std::string_view::npos ? end : end - start);
    if (piece != "." && piece != "..") url += "/" + encode_segment(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return url;
}

Status ensure_single_tree_entrypoint(const std::vector<GitHubTreeEntry>& entries, std::string_view prefix) {
  int found = 0;
  for (const auto& entry : entries) {
    if (entry.type != "blob" || !entry.path.starts_with(prefix)) continue;
    if (is_entry_file_name(std::string_view(entry.path).substr(prefix.size())) && ++found > 1) {
      return fail("Skill contains multiple SKILL.md entrypoints");
    }
  }
  return Status{};
}

Task<Status> install_github_skill(GitHubSkillLocation location, fs::path destination, GitHubEndpoints hosts) {
  TAVRIN_CO_ASSIGN_OR_RETURN(HttpClient client, github_http_client(hosts.http));
  const std::string purpose = "list the skill contents";
  auto tree = co_await fetch_github_tree(client, hosts, location.owner, location.repo, location.branch, purpose);
  if (!tree) co_return std::unexpected(tree.error());
  if (tree->truncated) co_return fail("This GitHub repository is too large to install the skill automatically.");
  const std::string prefix = location.path + "/";
  TAVRIN_CO_RETURN_IF_ERROR(ensure_single_tree_entrypoint(tree->tree, prefix));
  std::size_t files = 0;
  for (const auto& entry : tree->tree) {
    if (entry.type != "blob" || !entry.path.starts_with(prefix) || entry.path.size() <= prefix.size()) continue;
    TAVRIN_CO_ASSIGN_OR_RETURN(fs::path relative, parse_repository_path(std::string_view(entry.path).substr(prefix.size())));
    const fs::path target = destination / relative;
    if (Status inside = co_await ensure_inside_skills_root(destination, target); !inside) co_return inside;
    auto make_parent = [parent = target.parent_path()]() -> Status {
      std::error_code ec;
      fs::create_directories(parent, ec);
      if (ec) return fail("create skill file parent: " + ec.message());
      return Status{};
    };
    if (Status made = co_await run_blocking(std::move(make_parent)); !made) co_return made;
    TAVRIN_CO_ASSIGN_OR_RETURN(std::string url, github_raw_url(hosts.raw_base, location, entry.path));
    if (Status got = co_await download_skill_file(client, std::move(url), target); !got) co_return got;
    ++files;
  }
  if (files == 0) co_return fail("No files were found at '" + location.path + "' in the skill repository.");
  co_return Status{};
}

Task<Result<std::vector<std::string>>> install_skill_in(fs::path home, std::string source, std::string item_url,
                                                       std::string name, GitHubEndpoints hosts) {
  auto root = skills_root_in(home);
  if (!root) co_return std::unexpected(root.error());
  auto location = parse_github_tree_url(item_url);
  if (!location) co_return std::unexpected(location.error());
  auto source_slug = skill_name_slug(source);
  if (!source_slug) co_return std::unexpected(source_slug.error());
  auto name_slug = skill_name_slug(name);
  if (!name_slug) co_return std::unexpected(name_slug.error());
  const fs::path final_folder = *root / *source_slug / *name_slug;
  if (Status inside = co_await ensure_inside_skills_root(*root, final_folder); !inside) {
    co_return std::unexpected(inside.error());
  }
  auto staging = skill_staging_root_in(home, kInstallStaging);
  if (!staging) co_return std::unexpected(staging.error());
  // Made exclusively, so two installs of one skill in one millisecond never share (or remove) a stage.
  auto stage = make_stage_folder(*staging, *source_slug + "-" + *name_slug + "-", *hosts.clock);
  if (!stage) co_return fail("create staged skill dir: " + stage.error().what());
  Status done = co_await ensure_inside_skills_root(*staging, *stage);
  if (done) done = co_await stage_install(std::move(*location), *root, *stage, final_folder, std::move(hosts));
  if (!done) {
    auto cleanup = [s = *stage] { remove_stage_folder(s); };
    co_await run_blocking(std::move(cleanup));
    co_return std::unexpected(done.error());
  }
  co_return co_await list_skill_names_in(*root);
}

Task<Result<nlohmann::ordered_json>> list_github_tree(std::string owner, std::string repo, std::string branch,
                                                      GitHubEndpoints hosts) {
  TAVRIN_CO_ASSIGN_OR_RETURN(HttpClient client, github_http_client(hosts.http));
  const std::string purpose = "list the skill catalog";
  auto tree = co_await fetch_github_tree(client, hosts, std::move(owner), std::move(repo), std::move(branch), purpose);
  if (!tree) co_return std::unexpected(tree.error());
  if (tree->truncated) co_return fail("GitHub tree response was truncated");
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& entry : tree->tree) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["path"] = entry.path;
    item["type"] = entry.type;
    out.push_back(std::move(item));
  }
  co_return out;
}

Task<Result<nlohmann::ordered_json>> read_github_skill_file(std::string item_url, std::string file_path,
                                                            GitHubEndpoints hosts) {
  auto location = parse_github_tree_url(item_url);
  if (!location) co_return std::unexpected(location.error());
  auto relative = parse_repository_path(file_path);
  if (!relative) co_return std::unexpected(relative.error());
  const auto plan = preview_plan(*relative);
  if (!plan) co_return skill_file_preview_json({"binary", std::string(kPreviewUnavailable)});
  TAVRIN_CO_ASSIGN_OR_RETURN(HttpClient client, github_http_client(hosts.http));
  TAVRIN_CO_ASSIGN_OR_RETURN(std::string url,
                             github_raw_url(hosts.raw_base, *location, location->path + "/" + file_path));
  auto stream = co_await open_checked(client, std::move(url), "download skill file: ", "preview a skill file");
  if (!stream) co_return std::unexpected(stream.error());
  if (const auto declared = stream->headers().get("content-length")) {
    std::uint64_t length = 0;
    const auto [end, ec] = std::from_chars(declared->data(), declared->data() + declared->size(), length);
    if (ec == std::errc() && end == declared->data() + declared->size() && length > plan->limit) {
      co_return skill_file_preview_json(binary_file_note(length));
    }
  }
  // The whole body is read so the note can name its size, but only up to the limit is kept in memory.
  std::string bytes;
  std::uint64_t total = 0;
  while (true) {
    auto chunk = co_await stream->next();
    if (!chunk) co_return fail("read skill file: " + chunk.error().what());
    if (!*chunk) break;
    total += (*chunk)->size();
    if (bytes.size() < plan->limit) {
      bytes.append(**chunk, 0, std::min<std::size_t>((*chunk)->size(), plan->limit - bytes.size()));
    }
  }
  if (total > plan->limit) co_return skill_file_preview_json(binary_file_note(total));
  if (!plan->image_mime) bytes = lossy_utf8(bytes);
  co_return skill_file_preview_json(preview_of(*plan, std::move(bytes)));
}

}  // namespace tavrin::codex
