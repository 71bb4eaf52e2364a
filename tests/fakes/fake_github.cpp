#include "fakes/fake_github.hpp"

#include <fstream>

#include <nlohmann/json.hpp>

#include "core/encoding.hpp"

namespace tavrin::test {

namespace {

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = path.starts_with('/') ? 1 : 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string decoded(std::string_view text, bool form) {
  auto out = form ? form_decode(text) : url_decode(text);
  return out ? *out : "<undecodable>";
}

FakeReply not_found(std::string body) { return {.status = 404, .body = std::move(body)}; }

}  // namespace

FakeGitHub::FakeGitHub() {
  ca_file_ = (folder_.path() / "github-ca.pem").string();
  std::ofstream(ca_file_) << server_.certificate_pem();
  server_.on("GET", "/*", [this](const RecordedRequest& request) { return answer(request); });
}

void FakeGitHub::put(const std::string& branch, const std::string& path, std::string contents) {
  std::lock_guard lock(mutex_);
  auto& entries = branches_[branch].entries;
  for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    entries.emplace(path.substr(0, slash), std::pair<std::string, std::string>{"tree", ""});
  }
  entries[path] = {"blob", std::move(contents)};
}

void FakeGitHub::put_entry(const std::string& branch, const std::string& path, const std::string& type) {
  std::lock_guard lock(mutex_);
  branches_[branch].entries[path] = {type, ""};
}

void FakeGitHub::set_truncated(const std::string& branch, bool truncated) {
  std::lock_guard lock(mutex_);
  branches_[branch].truncated = truncated;
}

void FakeGitHub::script(const std::string& path, FakeReply reply) {
  std::lock_guard lock(mutex_);
  scripted_[path].push_back(std::move(reply));
}

std::string FakeGitHub::api_base() const { return server_.url(); }
std::string FakeGitHub::raw_base() const { return server_.url("/raw"); }

std::map<std::string, std::string> FakeGitHub::environment() const {
  return {{"TAVRIN_GITHUB_API_BASE", api_base()}, {"TAVRIN_GITHUB_RAW_BASE", raw_base()}, {"TAVRIN_EXTRA_CA_FILE", ca_file_}};
}

std::vector<RecordedRequest> FakeGitHub::requests() const { return server_.requests(); }

std::size_t FakeGitHub::requests_for(std::string_view path) const {
  std::size_t count = 0;
  for (const auto& request : server_.requests()) count += request.path == path ? 1 : 0;
  return count;
}

FakeReply FakeGitHub::answer(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  if (auto scripted = scripted_.find(request.path); scripted != scripted_.end()) {
    std::size_t& served = served_[request.path];
    const FakeReply& reply = scripted->second.at(std::min(served, scripted->second.size() - 1));
    ++served;
    return reply;
  }
  const std::vector<std::string> segments = split_path(request.path);
  // /repos/{owner}/{repo}/git/trees/{branch}, each part form-encoded.
  if (segments.size() == 6 && segments[0] == "repos" && segments[3] == "git" && segments[4] == "trees") {
    if (request.target.find("?recursive=1") == std::string::npos) return not_found(R"({"message":"Not Found"})");
    return tree_reply(decoded(segments[1], true) + "/" + decoded(segments[2], true) + "/" + decoded(segments[5], true));
  }
  if (segments.size() >= 5 && segments[0] == "raw") return raw_reply(segments);
  return not_found(R"({"message":"Not Found"})");
}

FakeReply FakeGitHub::tree_reply(const std::string& key) {
  const auto branch = branches_.find(key);
  if (branch == branches_.end()) return not_found(R"({"message":"Not Found","status":"404"})");
  nlohmann::json tree = nlohmann::json::array();
  for (const auto& [path, entry] : branch->second.entries) {
    nlohmann::json item = {{"path", path}, {"mode", entry.first == "tree" ? "040000" : "100644"}, {"type", entry.first},
                           {"sha", "0123456789abcdef0123456789abcdef01234567"}};
    if (entry.first == "blob") item["size"] = entry.second.size();
    tree.push_back(std::move(item));
  }
  nlohmann::json body = {{"sha", "fedcba9876543210fedcba9876543210fedcba98"}, {"url", "https://example.invalid/tree"},
                         {"tree", std::move(tree)}, {"truncated", branch->second.truncated}};
  return {.status = 200, .headers = {{"Content-Type", "application/json; charset=utf-8"}}, .body = body.dump()};
}

FakeReply FakeGitHub::raw_reply(const std::vector<std::string>& segments) {
  const std::string key = decoded(segments[1], false) + "/" + decoded(segments[2], false) + "/" + decoded(segments[3], false);
  std::string path;
  for (std::size_t i = 4; i < segments.size(); ++i) path += (i > 4 ? "/" : "") + decoded(segments[i], false);
  const auto branch = branches_.find(key);
  if (branch == branches_.end()) return not_found("404: Not Found");
  const auto entry = branch->second.entries.find(path);
  if (entry == branch->second.entries.end() || entry->second.first != "blob") return not_found("404: Not Found");
  return {.status = 200, .headers = {{"Content-Type", "text/plain; charset=utf-8"}}, .body = entry->second.second};
}

}  // namespace tavrin::test
