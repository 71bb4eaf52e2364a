#include "memory/vault/page_routes.hpp"

#include <exception>
#include <vector>

#include "core/json.hpp"
#include "core/text.hpp"
#include "memory/vault/page.hpp"
#include "memory/vault/scan.hpp"
#include "memory/vault/write.hpp"

namespace tavrin::memory::vault {

using nlohmann::json;

namespace page_routes_impl {

constexpr std::size_t kMaxMetadataValueBytes = 80;

PageRouteReply failed(int status) { return PageRouteReply{status, std::nullopt}; }

// A refused path (the vault's path check, or a system "invalid argument") is the caller's fault.
PageRouteReply failure_reply(const Error& error) {
  const bool invalid_input = error.code() == "invalid_input" || error.code() == "errno:22";
  return failed(invalid_input ? 400 : 500);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Either marker flips the fence, so "~~~" also closes a fence opened with backticks.
bool is_fence(std::string_view line) {
  std::string_view head = trim_unicode_space(line);
  return head.starts_with("```") || head.starts_with("~~~");
}

bool is_metadata_line(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view key = trim_unicode_space(line.substr(0, colon));
  std::string_view value = trim_unicode_space(line.substr(colon + 1));
  if (key.empty() || value.empty() || value.find(':') != std::string_view::npos) return false;
  if (value.size() > kMaxMetadataValueBytes) return false;
  for (std::string_view name : {"title", "kind", "tags", "slug", "type"}) {
    if (ascii_iequals(key, name)) return true;
  }
  return false;
}

bool is_metadata_paragraph(const std::vector<std::string_view>& lines) {
  for (std::string_view line : lines) {
    if (trim_unicode_space(line).empty()) continue;
    if (is_fence(line) || !is_metadata_line(trim_unicode_space(line))) return false;
  }
  return true;
}

}  // namespace page_routes_impl

using namespace page_routes_impl;

std::string strip_metadata_paragraphs(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  std::string out;
  std::vector<std::string_view> pending;
  auto flush = [&] {
    if (!pending.empty() && !is_metadata_paragraph(pending)) {
      for (std::string_view line : pending) {
        out += line;
        out += '\n';
      }
    }
    pending.clear();
  };
  bool fenced = false;
  for (std::string_view line : lines) {
    if (is_fence(line)) {
      fenced = !fenced;
      pending.push_back(line);
    } else if (fenced) {
      pending.push_back(line);
    } else if (trim_unicode_space(line).empty()) {
      flush();
      out += '\n';
    } else {
      pending.push_back(line);
    }
  }
  flush();
  return out;
}

Task<PageRouteReply> bridge_page_get(VaultHandle vault, json request) {
  if (!request.is_object() || !request.contains("slug") || !request["slug"].is_string()) co_return failed(400);
  std::string slug = request["slug"].get<std::string>();
  Result<std::optional<VaultPage>> read = co_await get_vault_page(std::move(vault), slug);
  if (!read) co_return failure_reply(read.error());
  if (!*read) co_return PageRouteReply{200, json{{"page", nullptr}}};
  const VaultPage& page = **read;
  std::string_view compiled = page.compiled_body;
  while (compiled.ends_with('\n')) compiled.remove_suffix(1);
  co_return PageRouteReply{200, json{{"page",
                                      {{"slug", slug},
                                       {"title", page.title},
                                       {"kind", page.kind},
                                       {"frontmatter", page.frontmatter},
                                       {"compiled", compiled},
                                       {"timeline", page.timeline_body},
                                       {"tags", page.tags}}}}};
}

Task<PageRouteReply> bridge_page_put(VaultHandle vault, json request) {
  // The request's shape, as the bridge's body reader would refuse it.
  if (!request.is_object() || !request.contains("slug") || !request["slug"].is_string()) co_return failed(400);
  const bool has_compiled = request.contains("compiled");
  if (has_compiled == request.contains("content")) co_return failed(400);
  const json& compiled_value = request[has_compiled ? "compiled" : "content"];
  if (!compiled_value.is_string()) co_return failed(400);
  bool bad = false;
  std::optional<std::string> title = optional_text_member(request, "title", bad);
  std::optional<std::string> kind = optional_text_member(request, "kind", bad);
  const json frontmatter = request.contains("frontmatter") ? request["frontmatter"] : json(nullptr);
  if (bad || !(frontmatter.is_null() || frontmatter.is_object())) co_return failed(400);

  const std::string slug = request["slug"].get<std::string>();
  if (slug.empty()) co_return failed(400);
  Result<std::optional<VaultPage>> current = co_await get_vault_page(vault, slug);
  if (!current) co_return failure_reply(current.error());
  const std::string timeline = *current ? (*current)->timeline_body : std::string();

  json merged = *current && (*current)->frontmatter.is_object() ? (*current)->frontmatter : json::object();
  SplitPage split = split_front_matter(compiled_value.get_ref<const std::string&>());
  if (split.front_matter.is_object()) {
    for (const auto& [key, value] : split.front_matter.items()) merged[key] = value;
  }
  const std::string cleaned = strip_metadata_paragraphs(split.body);
  if (frontmatter.is_object()) {
    for (const auto& [key, value] : frontmatter.items()) merged[key] = value;
  }
  if (title) merged["title"] = *title;
  if (kind) merged["kind"] = *kind;

  std::string text;
  if (!merged.empty()) {
    try {
      std::string yaml = json_to_yaml(merged);
      if (!yaml.ends_with('\n')) yaml.push_back('\n');
      text = "---\n" + yaml + "---\n";
    } catch (const std::exception&) {
      co_return failed(500);
    }
  }
  text += trim_unicode_space_end(cleaned);
  if (!timeline.empty()) text += "\n\n" + timeline;

  Result<std::int64_t> written = co_await put_vault_page(std::move(vault), parse_vault_page(slug, text));
  if (!written) co_return failure_reply(written.error());
  co_return PageRouteReply{200, json{{"id", *written}, {"slug", slug}}};
}

}  // namespace tavrin::memory::vault
