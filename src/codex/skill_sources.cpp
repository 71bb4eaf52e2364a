#include "codex/skill_sources.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include "codex/config.hpp"
#include "codex/skill_files.hpp"
#include "codex/skills.hpp"
#include "core/ascii.hpp"
#include "core/curl_url.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"

namespace tavrin::codex {

namespace fs = std::filesystem;

namespace {

// A scheme and its colon at the start ("c:" of C:\skills\pdf, "mailto:").
bool starts_with_scheme(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_ascii_letter(text[0])) return false;
  return std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
    return is_ascii_letter(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
  });
}

// A scheme whose addresses always have a host: after its colon come any number of slashes or backslashes.
bool is_special_scheme(std::string_view scheme) {
  for (std::string_view special : {"http", "https", "ws", "wss", "ftp"}) {
    if (ascii_lower(scheme) == special) return true;
  }
  return false;
}

// The host of a file address takes neither user information nor a port: with either it fails to parse.
bool is_plain_file_host(std::string_view rest) {
  const std::string_view host = rest.substr(0, rest.find_first_of("/\\?#"));
  if (host.find('@') != std::string_view::npos) return false;
  return host.starts_with('[') || host.find(':') == std::string_view::npos;
}

bool is_single_dot(std::string_view segment) { return segment == "." || ascii_lower(segment) == "%2e"; }
bool is_double_dot(std::string_view segment) {
  const std::string lowered = ascii_lower(segment);
  return lowered == ".." || lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e";
}

// A path ("/" and segments) with its "." and ".." segments applied as a browser applies them, escaped
// dots included: ".." drops the segment before it, and either one at the end leaves an empty last segment.
std::string without_dot_segments(std::string_view path) {
  std::vector<std::string_view> kept;
  std::size_t start = 1;
  while (true) {
    const std::size_t end = path.find('/', start);
    const bool last = end == std::string_view::npos;
    const std::string_view segment = path.substr(start, last ? std::string_view::npos : end - start);
    if (is_double_dot(segment)) {
      if (!kept.empty()) kept.pop_back();
      if (last) kept.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) kept.emplace_back();
    } else {
      kept.push_back(segment);
    }
    if (last) break;
    start = end + 1;
  }
  std::string out;
  for (const auto segment : kept) {
    out += '/';
    out += segment;
  }
  return out.empty() ? "/" : out;
}

// What a browser does to a URL before reading it, and what curl refuses: surrounding blanks and control
// characters go, tabs and line breaks anywhere go, an http(s) address takes a backslash for a slash and
// any number of them (or none) after its colon, and blanks or control characters of the path become
// escapes. A URL pasted with a trailing line break, or with a space in a folder name, still reads.
std::string browser_ready_url(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string out;
  for (const char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  const std::string scheme = starts_with_scheme(out) ? ascii_lower(out.substr(0, out.find(':'))) : std::string();
  if (is_special_scheme(scheme) || scheme == "file") {
    const std::size_t colon = out.find(':');
    std::size_t host = colon + 1;
    while (host < out.size() && (out[host] == '/' || out[host] == '\\')) ++host;
    if (scheme != "file") {
      out = out.substr(0, colon) + "://" + out.substr(host);
    } else if (host - colon - 1 == 2 && is_plain_file_host(std::string_view(out).substr(host))) {
      // A file address names a host only after exactly two slashes. curl takes no host but its own
      // machine's there, so the address is read under a scheme curl does not know.
      out = "x-file://" + out.substr(host);
    } else if (host - colon - 1 != 2) {
      out = "x-file:" + out.substr(host);  // no host at all, which curl refuses for its missing slashes
    }
    const std::size_t end = std::min(out.find_first_of("?#"), out.size());
    std::replace(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(end), '\\', '/');
  }
  const std::size_t authority = out.find("://");
  if (authority == std::string::npos) return out;
  const std::size_t path = out.find_first_of("/?#", authority + 3);
  if (path == std::string::npos) return out;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded = out.substr(0, path);
  const std::size_t path_end = std::min(out.find_first_of("?#", path), out.size());
  if (path_end > path && out[path] == '/') {
    out = out.substr(0, path) + without_dot_segments(std::string_view(out).substr(path, path_end - path)) +
          out.substr(path_end);
  }
  // The path takes escapes for what a browser escapes there (quotes, angle brackets, backticks, braces and
  // everything outside ASCII), so an owner, repository or branch reads as the same text however it was pasted.
  const std::size_t path_stop = std::min(out.find_first_of("?#", path), out.size());
  for (std::size_t at = path; at < out.size(); ++at) {
    const char ch = out[at];
    const auto c = static_cast<unsigned char>(ch);
    const bool browser_escaped = c >= 0x7F || std::string_view("\"<>`{}").find(ch) != std::string_view::npos;
    if (c <= 0x20 || c == 0x7F || (at < path_stop && browser_escaped)) {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 0xF];
    } else {
      encoded += ch;
    }
  }
  return encoded;
}

}  // namespace

Result<GitHubSkillLocation> parse_github_tree_url(std::string_view text) {
  CurlUrl url(curl_url());
  if (!url) return fail("invalid item URL: out of memory");
  const std::string input = browser_ready_url(text);
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    // A scheme without "//" (a Windows path such as C:\skills\pdf) is a URL without a host, which curl
    // alone refuses: it is no GitHub address either.
    if (rc == CURLUE_BAD_SLASHES && starts_with_scheme(input)) return fail("Only GitHub skill URLs are supported");
    return fail(std::string("invalid item URL: ") + curl_url_strerror(rc));
  }
  const auto host = curl_url_part(url.get(), CURLUPART_HOST);
  if (!host || ascii_lower(*host) != kGithubWebHost) return fail("Only GitHub skill URLs are supported");
  const auto path = curl_url_part(url.get(), CURLUPART_PATH);
  if (!path || !path->starts_with('/')) return fail("invalid GitHub URL path");
  std::vector<std::string> segments;
  std::size_t start = 1;
  while (true) {
    const std::size_t end = path->find('/', start);
    segments.push_back(path->substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (segments.size() < 5 || segments[2] != "tree") return fail("Expected a GitHub tree URL");
  TAVRIN_ASSIGN_OR_RETURN(auto cleaned,
                          sanitize_github_segments(std::vector<std::string>(segments.begin() + 4, segments.end())));
  std::string joined;
  for (const auto& segment : cleaned) joined += (joined.empty() ? "" : "/") + segment;
  return GitHubSkillLocation{segments[0], segments[1], segments[3], std::move(joined)};
}

Result<std::string> skill_name_slug(std::string_view name) {
  std::string slug;
  bool separated = false;
  auto letter = [&](char c) {
    slug += c;
    separated = false;
  };
  auto separator = [&] {
    if (!separated) slug += '-';
    separated = true;
  };
  for (std::size_t pos = 0; pos < name.size();) {
    std::size_t length = 1;
    const auto c = decode_utf8_at(name, pos, length);
    pos += length == 0 ? 1 : length;
    if (!c) {
      separator();
    } else if ((*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9')) {
      letter(static_cast<char>(*c));
    } else if (*c >= 'A' && *c <= 'Z') {
      letter(static_cast<char>(*c - 'A' + 'a'));
    } else if (*c == 0x212A) {  // the Kelvin sign lowers to k
      letter('k');
    } else if (*c == 0x0130) {  // capital I with dot lowers to i and a combining dot
      letter('i');
      separator();
    } else {
      separator();  // every other lower-case form lies outside ASCII
    }
  }
  const std::size_t first = slug.find_first_not_of('-');
  if (first == std::string::npos) return fail("Skill path segment is empty");
  return slug.substr(first, slug.find_last_not_of('-') - first + 1);
}

Result<fs::path> skill_staging_root_in(const fs::path& home, std::string_view folder) {
  const fs::path root = home / fs::path(std::string(folder));
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail("create staging dir: " + ec.message());
  return root;
}

Result<fs::path> skill_staging_root(std::string_view folder) {
  TAVRIN_ASSIGN_OR_RETURN(ManagedHome home, managed_codex_home());
  return skill_staging_root_in(home.home, folder);
}

Task<Status> normalize_skill_entrypoint(fs::path folder) {
  // Drawn here: random state made on a blocking-pool thread would outlive the pool's threads.
  const std::string temporary_name = ".skill-entrypoint-" + new_uuid_v4();
  auto work = [folder, temporary_name]() -> Status {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail("read imported skill folder: " + ec.message());
    std::optional<fs::path> found;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return fail(ec.message());
      const fs::file_status status = it->symlink_status(ec);
      if (ec) return fail(ec.message());
      const std::string name = it->path().filename().string();
      if (status.type() != fs::file_type::regular || !is_entry_file_name(name)) continue;
      if (found) return fail("Skill contains multiple SKILL.md entrypoints");
      found = it->path();
    }
    if (ec) return fail(ec.message());
    if (!found) return fail("Skill did not contain SKILL.md");
    if (found->filename() == "SKILL.md") return Status{};
    const fs::path temporary = folder / temporary_name;
    fs::rename(*found, temporary, ec);
    if (ec) return fail("stage skill entrypoint rename: " + ec.message());
    fs::rename(temporary, folder / "SKILL.md", ec);
    if (ec) return fail("normalize skill entrypoint: " + ec.message());
    return Status{};
  };
  co_return co_await run_blocking(std::move(work));
}

}  // namespace tavrin::codex
