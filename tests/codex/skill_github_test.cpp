// Skills from GitHub against a loopback stand-in of its API and raw-content hosts: installs, the catalog
// listing, file previews, and imports and analyses of a GitHub tree URL.
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codex/skill_github.hpp"
#include "codex/skill_import.hpp"
#include "codex/skill_test_support.hpp"
#include "codex/skills.hpp"
#include "core/runtime.hpp"
#include "fakes/fake_github.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::codex {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPdf = "https://github.com/acme/skills/tree/main/pdf";

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every path below `folder`, "/"-separated and sorted, joined with ";".
std::string tree_of(const fs::path& folder) {
  std::vector<std::string> paths;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; it != end; it.increment(ec)) {
    paths.push_back(it->path().lexically_relative(folder).generic_string());
  }
  std::sort(paths.begin(), paths.end());
  std::string out;
  for (const auto& p : paths) out += p + ";";
  return out;
}

class SkillGitHub : public ::testing::Test {
 protected:
  std::string install(const std::string& url, const std::string& name = "PDF Tools", const std::string& source = "Team Skills") {
    auto names = run_current_thread(install_skill_in(home, source, url, name, hosts));
    if (!names) return "error: " + names.error().what();
    std::string out;
    for (const auto& n : *names) out += n + ";";
    return out;
  }
  std::string listing(const std::string& owner, const std::string& repo, const std::string& branch) {
    auto tree = run_current_thread(list_github_tree(owner, repo, branch, hosts));
    return tree ? tree->dump() : "error: " + tree.error().what();
  }
  std::string preview(const std::string& file, const std::string& url = kPdf) {
    auto answer = run_current_thread(read_github_skill_file(url, file, hosts));
    return answer ? (*answer)["kind"].get<std::string>() + "|" + (*answer)["content"].get<std::string>()
                  : "error: " + answer.error().what();
  }
  std::size_t raw_requests() const {
    std::size_t count = 0;
    for (const auto& r : github.requests()) count += r.path.starts_with("/raw/") ? 1 : 0;
    return count;
  }

  test::FakeGitHub github;
  const GitHubEndpoints hosts{.api_base = github.api_base(),
                              .raw_base = github.raw_base(),
                              .http = HttpEnvironment{.extra_ca_file = github.ca_file()}};
  test::TempDir temp{"tavrin-skill-github"};
  fs::path home = temp.path() / "home";
  fs::path installed = home / "skills" / "team-skills" / "pdf-tools";
};

TEST(SkillGitHubRules, StatusMessages) {
  auto headers = [](std::initializer_list<std::pair<const char*, const char*>> fields) {
    HttpHeaders h;
    for (const auto& [n, v] : fields) h.add(n, v);
    return h;
  };
  const std::string rate =
      "GitHub rate limit reached while trying to list the skill catalog. Unauthenticated requests are capped per hour; "
      "wait a few minutes and try again.";
  const std::string denied = "GitHub denied access while trying to list the skill catalog (403). The repository may be private.";
  const struct {
    int status;
    HttpHeaders headers;
    std::optional<std::string> message;
  } cases[] = {
      {200, {}, std::nullopt},
      {204, {}, std::nullopt},
      {403, headers({{"X-RateLimit-Remaining", "0"}}), rate},
      {403, headers({{"x-ratelimit-remaining", "1"}}), denied},
      {403, headers({{"x-ratelimit-remaining", "00"}}), denied},
      {403, headers({{"x-ratelimit-remaining", "1"}, {"Retry-After", "later"}}), rate},
      {429, {}, rate},
      {404, {}, "GitHub could not find the skill while trying to list the skill catalog (404). Its repository, branch, or path may have moved."},
      {500, {}, "GitHub request failed while trying to list the skill catalog (500 Internal Server Error)."},
      {599, {}, "GitHub request failed while trying to list the skill catalog (599 <unknown status code>)."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(github_status_message(c.status, c.headers, "list the skill catalog"), c.message) << c.status;
  }
}

TEST(SkillGitHubRules, RawUrlsTreeRepliesAndEntryFiles) {
  const GitHubSkillLocation main{"acme", "skills", "main", "pdf"};
  EXPECT_EQ(github_raw_url("https://raw.test", main, "pdf tools/SKILL.md").value(),
            "https://raw.test/acme/skills/main/pdf%20tools/SKILL.md");
  EXPECT_EQ(github_raw_url("https://raw.test/", {"my org", "r", "release%2F1.0", "x"}, "./a/../b#?.md").value(),
            "https://raw.test/my%20org/r/release%252F1.0/a/b%23%3F.md");
  EXPECT_EQ(github_raw_url("https://raw.test", {"o", "r", "feature/x", "x"}, "a//b").value(), "https://raw.test/o/r/feature%2Fx/a//b");
  EXPECT_TRUE(github_raw_url("not a url", main, "a").error().what().starts_with("build download URL: "));

  auto tree = parse_github_tree(R"({"sha":"1","tree":[{"path":"a","type":"tree","mode":"040000"},{"path":"a/b","type":"blob"}]})");
  ASSERT_TRUE(tree) << tree.error().what();
  EXPECT_FALSE(tree->truncated);
  ASSERT_EQ(tree->tree.size(), 2u);
  EXPECT_EQ(tree->tree[1].path + "|" + tree->tree[1].type, "a/b|blob");
  EXPECT_TRUE(parse_github_tree(R"({"tree":[],"truncated":true})")->truncated);
  // An entry may also come as the array [path, type].
  auto pairs = parse_github_tree(R"({"tree":[["a","tree"],{"type":"blob","path":"a/b","size":3}]})");
  ASSERT_TRUE(pairs) << pairs.error().what();
  ASSERT_EQ(pairs->tree.size(), 2u);
  EXPECT_EQ(pairs->tree[0].path + "|" + pairs->tree[0].type + "|" + pairs->tree[1].path + "|" + pairs->tree[1].type,
            "a|tree|a/b|blob");
  const std::pair<const char*, const char*> refused[] = {
      {R"({"tree":[{"path":"a"}]})", "parse GitHub tree: tree entry 0: missing field `type`"},
      {R"({"tree":[{"path":"x","type":"blob"},{"type":"blob"}]})", "parse GitHub tree: tree entry 1: missing field `path`"},
      {R"({"tree":[{"path":5,"type":"blob"}]})", "parse GitHub tree: tree entry 0: invalid type: integer `5`, expected a string"},
      {R"({"tree":[["a"]]})", "parse GitHub tree: tree entry 0: invalid length 1, expected struct GitHubTreeEntry with 2 elements"},
      {R"({"tree":[["a","blob","x"]]})",
       "parse GitHub tree: tree entry 0: invalid length 3, expected struct GitHubTreeEntry with 2 elements"},
      {R"({"tree":[1]})", "parse GitHub tree: tree entry 0: invalid type: integer `1`, expected struct GitHubTreeEntry"},
      {R"({"truncated":false})", "parse GitHub tree: missing array `tree`"},
  };
  for (const auto& [bad, message] : refused) {
    auto parsed = parse_github_tree(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().what(), message) << bad;
  }
  // A member given twice would leave the path to whichever copy the JSON library kept.
  const auto twice = parse_github_tree(R"({"tree":[{"path":"a","type":"blob","path":"../../x"}]})");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().what().starts_with("parse GitHub tree: ")) << twice.error().what();
  EXPECT_NE(twice.error().what().find("duplicate key \"path\""), std::string::npos) << twice.error().what();
  EXPECT_TRUE(parse_github_tree("<html>").error().what().starts_with("parse GitHub tree: "));

  auto entries = [](std::initializer_list<const char*> paths) {
    std::vector<GitHubTreeEntry> out;
    for (const char* p : paths) out.push_back({p, "blob"});
    return out;
  };
  EXPECT_EQ(ensure_single_tree_entrypoint(entries({"pdf/SKILL.md", "pdf/skill.md"}), "pdf/").error().what(),
            "Skill contains multiple SKILL.md entrypoints");
  EXPECT_TRUE(ensure_single_tree_entrypoint(entries({"pdf/Skill.MD", "pdf/sub/SKILL.md", "pdf2/SKILL.md"}), "pdf/"));
}

TEST_F(SkillGitHub, InstallsTheFolderWithItsSubfolders) {
  github.put("acme/skills/main", "pdf/skill.md", "---\nname: pdf\n---\n");
  github.put("acme/skills/main", "pdf/scripts/run.py", "print('run')\n");
  github.put("acme/skills/main", "pdf-extra/SKILL.md", "sibling");
  github.put_entry("acme/skills/main", "pdf/vendored", "commit");

  EXPECT_EQ(install(kPdf), "team-skills/pdf-tools;");
  EXPECT_EQ(tree_of(installed), "SKILL.md;scripts;scripts/run.py;");
  EXPECT_EQ(read(installed / "scripts" / "run.py"), "print('run')\n");
  EXPECT_TRUE(fs::is_empty(home / ".skill-installs"));

  const auto requests = github.requests();
  ASSERT_EQ(requests.size(), 3u);  // one tree request, one per file
  EXPECT_EQ(requests[0].target, "/repos/acme/skills/git/trees/main?recursive=1");
  for (const auto& r : requests) EXPECT_EQ(r.header("User-Agent").value_or(""), "Tavrin") << r.target;
}

TEST_F(SkillGitHub, ReinstallReplacesTheOldCopyAndAFailureKeepsIt) {
  github.put("acme/skills/main", "pdf/SKILL.md", "first");
  github.put("acme/skills/main", "pdf/old.md", "old");
  github.put("acme/skills/v2", "pdf/SKILL.md", "second");
  github.put("acme/skills/v2", "pdf/new.md", "new");
  github.put("acme/skills/v3", "pdf/SKILL.md", "third");
  github.put("acme/skills/v3", "pdf/gone.md", "never served");
  github.script(test::FakeGitHub::raw_path("acme/skills/v3/pdf/gone.md"), {.status = 404});

  ASSERT_EQ(install(kPdf), "team-skills/pdf-tools;");
  ASSERT_EQ(install("https://github.com/acme/skills/tree/v2/pdf"), "team-skills/pdf-tools;");
  EXPECT_EQ(tree_of(installed), "SKILL.md;new.md;");
  EXPECT_EQ(read(installed / "SKILL.md"), "second");

  // The download fails after SKILL.md was written: the library keeps the second copy, whole.
  EXPECT_EQ(install("https://github.com/acme/skills/tree/v3/pdf"),
            "error: GitHub could not find the skill while trying to download a skill file (404). Its repository, "
            "branch, or path may have moved.");
  EXPECT_EQ(tree_of(installed), "SKILL.md;new.md;");
  EXPECT_EQ(read(installed / "SKILL.md"), "second");
  EXPECT_TRUE(fs::is_empty(home / ".skill-installs"));

  // A plain file where the skill would go is the user's, not an older copy: it stays and the install fails.
  fs::remove_all(installed);
  std::ofstream(installed) << "my notes";
  EXPECT_EQ(install("https://github.com/acme/skills/tree/v2/pdf"), "error: replace existing skill: Not a directory");
  EXPECT_EQ(read(installed), "my notes");
  EXPECT_TRUE(fs::is_empty(home / ".skill-installs"));
}

// The folder that holds an installed or imported skill becomes a link out of the library while the files
// download: the placement refuses it, and what lies outside is neither moved, deleted nor added to.
TEST_F(SkillGitHub, PlacementNeverFollowsALinkPutOnTheWayDuringTheDownload) {
  github.put("acme/skills/main", "pdf/SKILL.md", "first");
  ASSERT_EQ(install(kPdf), "team-skills/pdf-tools;");
  const fs::path outside = temp.path() / "outside";
  test_files::write(outside / "pdf-tools" / "precious.md", "mine");
  const fs::path holder = home / "skills" / "team-skills";
  const fs::path moved = temp.path() / "moved";
  github.put("acme/skills/v2", "pdf/SKILL.md", "second");
  test::FakeReply swapping;
  swapping.stream = [holder, outside, moved](HttpStreamWriter& writer) -> boost::asio::awaitable<Status> {
    fs::rename(holder, moved);
    fs::create_directory_symlink(outside, holder);
    co_return co_await writer.write("second");
  };
  github.script(test::FakeGitHub::raw_path("acme/skills/v2/pdf/SKILL.md"), std::move(swapping));

  EXPECT_EQ(install("https://github.com/acme/skills/tree/v2/pdf"),
            "error: Resolved skill path escaped the skills directory");
  EXPECT_EQ(tree_of(outside), "pdf-tools;pdf-tools/precious.md;");
  EXPECT_EQ(read(moved / "pdf-tools" / "SKILL.md"), "first");
  EXPECT_TRUE(fs::is_empty(home / ".skill-installs"));

  // The same for an import: the folder `custom` turns into a link while the skill downloads.
  const fs::path custom = home / "skills" / "custom";
  fs::create_directories(custom);
  github.put("acme/skills/v3", "pdf/SKILL.md", "third");
  test::FakeReply relinking;
  relinking.stream = [custom, outside](HttpStreamWriter& writer) -> boost::asio::awaitable<Status> {
    fs::remove(custom);
    fs::create_directory_symlink(outside, custom);
    co_return co_await writer.write("third");
  };
  github.script(test::FakeGitHub::raw_path("acme/skills/v3/pdf/SKILL.md"), std::move(relinking));
  auto imported =
      run_current_thread(import_custom_skill_in(home, "https://github.com/acme/skills/tree/v3/pdf", "Loot", hosts));
  EXPECT_FALSE(fs::exists(outside / "loot"));
  EXPECT_TRUE(fs::is_empty(home / ".skill-imports"));
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().what(), "Resolved skill path escaped the skills directory");
}

TEST_F(SkillGitHub, RefusedInstallsLeaveNothingBehind) {
  github.put("acme/skills/main", "two/SKILL.md", "a");
  github.put("acme/skills/main", "two/skill.md", "b");
  github.put("acme/skills/main", "plain/README.md", "no entry file");
  github.put_entry("acme/skills/main", "hollow", "tree");
  github.put("acme/skills/big", "pdf/SKILL.md", "x");
  github.set_truncated("acme/skills/big", true);

  const struct {
    std::string url;
    std::string name;
    std::string message;
    std::size_t requests;  // to the fake, tree request included
  } cases[] = {
      {"https://github.com/acme/skills/tree/main/two", "x", "Skill contains multiple SKILL.md entrypoints", 1},
      {"https://github.com/acme/skills/tree/main/nope", "x", "No files were found at 'nope' in the skill repository.", 1},
      {"https://github.com/acme/skills/tree/main/hollow", "x", "No files were found at 'hollow' in the skill repository.", 1},
      {"https://github.com/acme/skills/tree/main/plain", "x", "Skill did not contain SKILL.md", 2},
      {"https://github.com/acme/skills/tree/big/pdf", "x", "This GitHub repository is too large to install the skill automatically.", 1},
      {"https://github.com/acme/skills/tree/gone/pdf", "x",
       "GitHub could not find the skill while trying to list the skill contents (404). Its repository, branch, or path may have moved.", 1},
      {"https://gitlab.com/acme/skills/tree/main/pdf", "x", "Only GitHub skill URLs are supported", 0},
      {kPdf, "!!!", "Skill path segment is empty", 0},
  };
  std::size_t before = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(install(c.url, c.name), "error: " + c.message) << c.url;
    const std::size_t now = github.requests().size();
    EXPECT_EQ(now - before, c.requests) << c.url;
    before = now;
    EXPECT_EQ(tree_of(home / "skills"), "") << c.url;
    EXPECT_TRUE(!fs::exists(home / ".skill-installs") || fs::is_empty(home / ".skill-installs")) << c.url;
  }
}

TEST_F(SkillGitHub, RedirectsAreFollowedOnlyToHttps) {
  github.put("acme/skills/main", "pdf/SKILL.md", "moved here");
  github.put("acme/skills/main", "pdf/notes.md", "notes");
  github.script(test::FakeGitHub::raw_path("acme/skills/main/pdf/SKILL.md"),
                {.status = 301, .headers = {{"Location", github.raw_base() + "/acme/skills/main/pdf/notes.md"}}});
  ASSERT_EQ(install(kPdf), "team-skills/pdf-tools;");
  EXPECT_EQ(read(installed / "SKILL.md"), "notes");

  test::FakeHttpServer plain;  // plain HTTP: a redirect there must not be taken
  plain.on("GET", "/*", test::FakeReply{.body = "from plain http"});
  github.script(test::FakeGitHub::raw_path("acme/skills/main/pdf/notes.md"),
                {.status = 302, .headers = {{"Location", plain.url("/notes.md")}}});
  const std::string refused = install(kPdf);
  EXPECT_TRUE(refused.starts_with("error: download skill file: ")) << refused;
  EXPECT_TRUE(plain.requests().empty());
  EXPECT_EQ(read(installed / "SKILL.md"), "notes");

  // Eleven redirects are one too many.
  const std::string loop = "/repos/acme/loop/git/trees/main";
  github.script(loop, {.status = 302, .headers = {{"Location", github.api_base() + loop + "?recursive=1"}}});
  const std::string looped = listing("acme", "loop", "main");
  EXPECT_TRUE(looped.starts_with("error: list the skill catalog: ")) << looped;
  EXPECT_EQ(github.requests_for(loop), 11u);
}

TEST_F(SkillGitHub, CatalogListing) {
  github.put("my org/skills/release/1.0", "pdf/SKILL.md", "a");
  github.put("my org/skills/release/1.0", "pdf/scripts/run.sh", "b");
  github.put("my org/skills/release/1.0", "README.md", "c");
  EXPECT_EQ(listing("my org", "skills", "release/1.0"),
            R"([{"path":"README.md","type":"blob"},{"path":"pdf","type":"tree"},{"path":"pdf/SKILL.md","type":"blob"},)"
            R"({"path":"pdf/scripts","type":"tree"},{"path":"pdf/scripts/run.sh","type":"blob"}])");
  EXPECT_EQ(github.requests().back().target, "/repos/my+org/skills/git/trees/release%2F1.0?recursive=1");

  github.put("acme/big/main", "a", "x");
  github.set_truncated("acme/big/main", true);
  github.script("/repos/acme/broken/git/trees/main", {.status = 500});
  github.script("/repos/acme/limited/git/trees/main", {.status = 403, .headers = {{"x-ratelimit-remaining", "0"}}});
  github.script("/repos/acme/odd/git/trees/main", {.body = R"({"tree":[{"path":"a"}]})"});
  EXPECT_EQ(listing("acme", "big", "main"), "error: GitHub tree response was truncated");
  EXPECT_EQ(listing("acme", "skills", "nope"),
            "error: GitHub could not find the skill while trying to list the skill catalog (404). Its repository, "
            "branch, or path may have moved.");
  EXPECT_EQ(listing("acme", "broken", "main"),
            "error: GitHub request failed while trying to list the skill catalog (500 Internal Server Error).");
  EXPECT_TRUE(listing("acme", "limited", "main").starts_with("error: GitHub rate limit reached while trying to list the skill catalog."));
  EXPECT_TRUE(listing("acme", "odd", "main").starts_with("error: parse GitHub tree: "));
}

TEST_F(SkillGitHub, FilePreviews) {
  const std::string branch = "acme/skills/main";
  github.put(branch, "pdf/scripts/build.sh", "#!/bin/sh\necho hi\n");
  github.put(branch, "pdf/bad.md", "a\xFF" "b");
  github.put(branch, "pdf/logo.PNG", "\x89PNG");
  github.put(branch, "pdf/big.md", std::string(2097152, 'x'));  // its length declared
  const std::string mib(1048576, 'y');
  github.script(test::FakeGitHub::raw_path("acme/skills/main/pdf/endless.md"), {.chunks = {mib, mib, mib}});
  github.script(test::FakeGitHub::raw_path("acme/skills/main/pdf/exact.md"), {.chunks = {mib}});

  EXPECT_EQ(preview("scripts/build.sh"), "text|#!/bin/sh\necho hi\n");
  EXPECT_EQ(preview("bad.md"), "text|a\xEF\xBF\xBD" "b");
  EXPECT_EQ(preview("logo.PNG"), "image|data:image/png;base64,iVBORw==");
  EXPECT_EQ(preview("big.md"), "binary|File is too large to preview (2.0 MB).");
  // No declared length: the whole body is read and measured.
  EXPECT_EQ(preview("endless.md"), "binary|File is too large to preview (3.0 MB).");
  EXPECT_EQ(preview("exact.md").substr(0, 6), "text|y") << "a body of exactly the limit is still previewed";
  EXPECT_EQ(preview("missing.md"),
            "error: GitHub could not find the skill while trying to preview a skill file (404). Its repository, branch, "
            "or path may have moved.");

  const std::size_t asked = github.requests().size();
  EXPECT_EQ(preview("archive.zip"), "binary|Preview unavailable for this file.");
  EXPECT_EQ(preview("../secret.md"), "error: Invalid skill repository path");
  EXPECT_EQ(preview("a\\b.md"), "error: Invalid skill repository path");
  EXPECT_EQ(preview("a.md", "https://example.com/acme/skills/tree/main/pdf"), "error: Only GitHub skill URLs are supported");
  EXPECT_EQ(github.requests().size(), asked);
}

TEST_F(SkillGitHub, ImportAndAnalysisOfATreeUrl) {
  github.put("acme/skills/main", "skills/pdf/SKILL.md", "---\nname: Other\n---\n");
  github.put("acme/skills/main", "skills/pdf/ref/a.md", "a");
  github.put("acme/skills/main", "skills/plain/README.md", "no entry file");
  const std::string url = "https://github.com/acme/skills/tree/main/skills/pdf";

  auto analysis = run_current_thread(analyze_skill_import_in(home, url, hosts));
  ASSERT_TRUE(analysis) << analysis.error().what();
  EXPECT_EQ((*analysis)["name"], "pdf");
  EXPECT_EQ((*analysis)["suggestedName"], "pdf");
  auto refused = run_current_thread(analyze_skill_import_in(home, "https://github.com/acme/skills/tree/main/skills/plain", hosts));
  EXPECT_EQ(refused.error().what(), "Import folder must contain SKILL.md");
  auto unreachable = run_current_thread(analyze_skill_import_in(home, "https://github.com/acme/skills/tree/gone/pdf", hosts));
  EXPECT_TRUE(unreachable.error().what().starts_with("GitHub could not find the skill while trying to list the skill contents"));
  EXPECT_TRUE(fs::is_empty(home / ".skill-imports")) << "no analysis folder stays, also after a failed download";

  auto names = run_current_thread(import_custom_skill_in(home, url, "My PDF", hosts));
  ASSERT_TRUE(names) << names.error().what();
  EXPECT_EQ(*names, std::vector<std::string>{"custom/my-pdf"});
  EXPECT_EQ(tree_of(home / "skills" / "custom" / "my-pdf"), "SKILL.md;ref;ref/a.md;");
  auto again = run_current_thread(import_custom_skill_in(home, url, "my_pdf", hosts));
  EXPECT_EQ(again.error().what(),
            "A custom skill named 'my-pdf' already exists. Remove it before importing another skill with the same name.");
  EXPECT_TRUE(fs::is_empty(home / ".skill-imports"));
}

}  // namespace
}  // namespace tavrin::codex
