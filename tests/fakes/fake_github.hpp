// A stand-in for GitHub on loopback HTTPS: the REST API's recursive tree of a branch
// (GET /repos/{owner}/{repo}/git/trees/{branch}?recursive=1) and the raw-content host's files
// (GET {raw base}/{owner}/{repo}/{branch}/{path}), served from branches the test fills. Single request
// paths can be given scripted answers instead (a status, a redirect, a body in chunks).
//
//   FakeGitHub github;
//   github.put("acme/skills/main", "pdf/SKILL.md", "---\nname: pdf\n---\n");
//   github.script("/raw/acme/skills/main/pdf/big.md", {.status = 404});
//   for (const auto& [name, value] : github.environment()) ...   // point the program here
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_http_server.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::test {

class FakeGitHub {
 public:
  FakeGitHub();
  FakeGitHub(const FakeGitHub&) = delete;
  FakeGitHub& operator=(const FakeGitHub&) = delete;

  // Puts a file on `branch` ("owner/repo/branch", as the URLs carry them once decoded); its folders
  // appear in the tree as entries of type "tree".
  void put(const std::string& branch, const std::string& path, std::string contents);
  // Adds an entry of any type (a submodule's "commit") without contents.
  void put_entry(const std::string& branch, const std::string& path, const std::string& type);
  void set_truncated(const std::string& branch, bool truncated);
  // Answers requests for `path` (percent-encoded, as sent) with these replies in turn, the last repeating.
  void script(const std::string& path, FakeReply reply);

  // "https://127.0.0.1:<port>" and the same with "/raw".
  std::string api_base() const;
  std::string raw_base() const;
  // The variables that point a process here: both bases and the certificate it must trust.
  std::map<std::string, std::string> environment() const;
  // The PEM file of its certificate.
  const std::string& ca_file() const { return ca_file_; }
  // Every request so far, and those for one path.
  std::vector<RecordedRequest> requests() const;
  std::size_t requests_for(std::string_view path) const;
  // A request path on the raw host: "/raw/" and `rest`.
  static std::string raw_path(std::string_view rest) { return "/raw/" + std::string(rest); }

 private:
  struct Branch {
    std::map<std::string, std::pair<std::string, std::string>> entries;  // path -> (type, contents)
    bool truncated = false;
  };
  FakeReply answer(const RecordedRequest& request);
  FakeReply tree_reply(const std::string& key);
  FakeReply raw_reply(const std::vector<std::string>& segments);

  TempDir folder_{"tavrin-fake-github"};
  std::string ca_file_;
  mutable std::mutex mutex_;
  std::map<std::string, Branch> branches_;                   // guarded by mutex_
  std::map<std::string, std::vector<FakeReply>> scripted_;   // guarded by mutex_
  std::map<std::string, std::size_t> served_;                // guarded by mutex_
  FakeHttpServer server_{{.tls = true}};                     // last: stopped before the state it reads
};

}  // namespace tavrin::test
