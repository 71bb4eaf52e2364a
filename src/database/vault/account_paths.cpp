#include "database/vault/account_paths.hpp"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "core/encoding.hpp"

namespace tavrin::database::vault {

namespace {

struct SplitPath {
  bool rooted = false;              // began with a separator
  bool windows = false;             // a drive path or one beginning with a backslash, which then separates too
  std::vector<std::string> parts;   // a leading drive ("C:") counts as the first part
};

bool is_drive(std::string_view part) {
  return part.size() == 2 && part[1] == ':' && std::isalpha(static_cast<unsigned char>(part[0]));
}

// A backslash is an ordinary character in a name on this system (/a/b\c is the file b\c in /a); only a path
// written the Windows way splits on it.
bool is_windows_path(std::string_view text) {
  return (!text.empty() && text.front() == '\\') || (text.size() >= 2 && is_drive(text.substr(0, 2)));
}

SplitPath split(std::string_view text) {
  SplitPath out;
  out.windows = is_windows_path(text);
  out.rooted = !text.empty() && (text.front() == '/' || text.front() == '\\');
  std::string current;
  auto flush = [&] {
    if (!current.empty() && current != ".") out.parts.push_back(current);
    current.clear();
  };
  for (char c : text) {
    if (c == '/' || (out.windows && c == '\\')) {
      flush();
    } else {
      current.push_back(c);
    }
  }
  flush();
  return out;
}

bool is_absolute(const SplitPath& path, std::string_view text) {
  if (path.rooted) return true;
  // "C:\x" or "C:/x"; a bare "C:x" is relative to the drive's current folder.
  return !path.parts.empty() && is_drive(path.parts.front()) && text.size() > 2 && (text[2] == '/' || text[2] == '\\');
}

bool same_part(const std::string& a, const std::string& b, bool first) {
  if (first && is_drive(a) && is_drive(b)) {
    return std::tolower(static_cast<unsigned char>(a[0])) == std::tolower(static_cast<unsigned char>(b[0]));
  }
  return a == b;
}

bool has_prefix(const SplitPath& path, const SplitPath& prefix) {
  if (prefix.rooted != path.rooted || prefix.windows != path.windows || prefix.parts.size() > path.parts.size()) {
    return false;
  }
  for (std::size_t i = 0; i < prefix.parts.size(); ++i) {
    if (!same_part(path.parts[i], prefix.parts[i], i == 0)) return false;
  }
  return true;
}

// The local path of a file URL; none when it does not convert.
std::optional<std::string> file_url_to_path(std::string_view url) {
  // In a file URL a backslash as written is a slash, as URL parsers read it; an encoded one (%5C) is a
  // character of a name.
  std::string text(url.substr(5));  // after "file:"
  std::replace(text.begin(), text.end(), '\\', '/');
  std::string_view rest = text;
  std::string host;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    host = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  const std::size_t end = rest.find_first_of("?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  if (rest.empty() || rest.front() != '/') return std::nullopt;
  Result<std::string> decoded = url_decode(rest);
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
  std::string lowered_host;
  for (char c : host) lowered_host.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  // A file on another host has no local path here: written as "//host/x" it would read as the local
  // "/host/x" and could be taken for a file under an account's folder.
  if (!lowered_host.empty() && lowered_host != "localhost") return std::nullopt;
  // "/C:/x" names a drive path.
  if (decoded->size() >= 3 && is_drive(std::string_view(*decoded).substr(1, 2))) return decoded->substr(1);
  return std::move(*decoded);
}

std::string path_to_file_url(const std::string& path) {
  std::string out = "file://";
  if (path.size() >= 2 && is_drive(std::string_view(path).substr(0, 2))) out.push_back('/');
  const bool windows = is_windows_path(path);
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    const char normal = windows && ch == '\\' ? '/' : ch;
    if (std::isalnum(c) || std::string_view("/-._~:!$&'()*+,;=@").find(normal) != std::string_view::npos) {
      out.push_back(normal);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool is_file_url(std::string_view text) {
  if (text.size() < 5) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != "file"[i]) return false;
  }
  return text[4] == ':';
}

}  // namespace

std::optional<std::string> rewrite_account_path(std::string_view text, const std::vector<AccountPathMove>& moves) {
  const bool url = is_file_url(text);
  std::string local;
  if (url) {
    auto converted = file_url_to_path(text);
    if (!converted) return std::nullopt;
    local = std::move(*converted);
  } else {
    local = std::string(text);
  }
  const SplitPath path = split(local);
  if (!is_absolute(path, local)) return std::nullopt;
  for (const auto& [from, to] : moves) {
    if (has_prefix(path, split(to))) return std::nullopt;
  }
  const AccountPathMove* chosen = nullptr;
  std::size_t chosen_depth = 0;
  for (const AccountPathMove& move : moves) {
    const SplitPath old_location = split(move.first);
    if (!has_prefix(path, old_location)) continue;
    if (chosen == nullptr || old_location.parts.size() >= chosen_depth) {
      chosen = &move;
      chosen_depth = old_location.parts.size();
    }
  }
  if (chosen == nullptr) return std::nullopt;
  std::string result = chosen->second;
  // The remainder takes the new location's separator, so a Windows location stays in one style.
  const bool windows = is_windows_path(result);
  const bool backslashes = windows && result.find('\\') != std::string::npos && result.find('/') == std::string::npos;
  for (std::size_t i = chosen_depth; i < path.parts.size(); ++i) {
    if (path.parts[i] == "..") return std::nullopt;
    const bool ends_in_separator = !result.empty() && (result.back() == '/' || (windows && result.back() == '\\'));
    if (!ends_in_separator) result.push_back(backslashes ? '\\' : '/');
    result += path.parts[i];
  }
  return url ? path_to_file_url(result) : result;
}

bool rewrite_paths_in_json(nlohmann::json& document, const std::vector<AccountPathMove>& moves) {
  bool changed = false;
  if (document.is_string()) {
    if (auto rewritten = rewrite_account_path(document.get_ref<const std::string&>(), moves)) {
      document = std::move(*rewritten);
      changed = true;
    }
  } else if (document.is_object() || document.is_array()) {
    for (auto& item : document) changed = rewrite_paths_in_json(item, moves) || changed;
  }
  return changed;
}

}  // namespace tavrin::database::vault
