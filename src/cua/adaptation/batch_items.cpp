#include "cua/adaptation/batch_items.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "cua/adaptation/change_requests.hpp"
#include "cua/adaptation/source_swaps.hpp"
#include "cua/agent/digest.hpp"
#include "cua/ocr/textnorm.hpp"
#include "cua/recording_draft/storage.hpp"
#include "core/log.hpp"

namespace tavrin::cua {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kCacheVersion = "6";

std::vector<std::string> extension_filters(const std::optional<std::string>& glob) {
  std::vector<std::string> filters;
  if (!glob) return filters;
  ocr::ExtensionCursor cursor{*glob};
  while (std::optional<std::string> extension = ocr::next_extension(cursor)) filters.push_back(std::move(*extension));
  return filters;
}

std::vector<std::string> list_folder(const LoopFolder& folder) {
  std::vector<std::string> out;
  const std::vector<std::string> filters = extension_filters(folder.glob);
  std::error_code ec;
  fs::directory_iterator it(folder.path, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code status_ec;
    // symlink_status: a link is never taken for the file it points at.
    if (!fs::is_regular_file(it->symlink_status(status_ec)) || status_ec) continue;
    const std::string name = it->path().filename().string();
    if (name.starts_with('.')) continue;
    // An item is a path as text: a name that is not UTF-8 would be listed with its bad bytes replaced,
    // a path that opens no file (or another one, named with the replacement character).
    if (!is_valid_utf8(name)) {
      log_line(LogLevel::warn, "cua::adaptation: ",
               fmt::format("batch item left out: a file in {} has a name that is not UTF-8", lossy_utf8(folder.path)));
      continue;
    }
    if (!filters.empty()) {
      const std::size_t dot = name.rfind('.');
      if (dot == std::string::npos) continue;
      if (std::find(filters.begin(), filters.end(), ascii_lower(name.substr(dot + 1))) == filters.end()) continue;
    }
    out.push_back(lossy_utf8((fs::path(folder.path) / name).string()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The JSON text without white space; none when it cannot be written (a text that is not UTF-8).
std::optional<std::string> compact_json(const ordered_json& value) {
  try {
    return value.dump();
  } catch (const ordered_json::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> compact_steps(const std::vector<ReplayStep>& steps, std::uint64_t from, std::uint64_t to) {
  ordered_json array = ordered_json::array();
  for (std::uint64_t i = from; i < to; ++i) array.push_back(to_json(steps[i]));
  return compact_json(array);
}

}  // namespace

std::string batch_item_label(std::string_view item_path) {
  // Only "/" parts a path here: a backslash is one more byte of a file's name.
  const std::string name = fs::path(item_path).filename().string();
  return name.empty() ? std::string(item_path) : name;
}

std::vector<std::string> list_loop_items(const LoopIterable& iterable) {
  if (const auto* items = std::get_if<LoopItems>(&iterable)) return items->paths;
  if (const auto* folder = std::get_if<LoopFolder>(&iterable)) return list_folder(*folder);
  return {};
}

ReplayWorkflow body_workflow(const ReplayWorkflow& workflow, std::uint64_t from, std::uint64_t to) {
  ReplayWorkflow body;
  body.name = workflow.name;
  body.display_title = workflow.display_title;
  body.intent = workflow.intent;
  body.groups = workflow.groups;
  body.source_hashes = workflow.source_hashes;
  body.steps.assign(workflow.steps.begin() + static_cast<std::ptrdiff_t>(from),
                    workflow.steps.begin() + static_cast<std::ptrdiff_t>(to));
  return body;
}

std::optional<std::string> batch_cache_key(const ReplayWorkflow& workflow, const WorkflowLoop& loop,
                                           std::string_view item_path) {
  const std::optional<std::string> item_hash = file_sha256_hex(std::string(item_path));
  if (!item_hash) return std::nullopt;
  if (!(loop.start <= loop.end && loop.end <= workflow.steps.size())) return std::nullopt;
  ordered_json group_list = ordered_json::array();
  for (const DocGroup& group : workflow.groups) group_list.push_back(to_json(group));
  const std::optional<std::string> body = compact_steps(workflow.steps, loop.start, loop.end);
  const std::optional<std::string> groups = compact_json(group_list);
  if (!body || !groups) return std::nullopt;
  std::string material;
  auto part = [&](std::string_view text) {
    material += text;
    material += '\x1f';
  };
  part(kCacheVersion);
  part(*body);
  part(*groups);
  part(workflow.intent ? append_confirmed_constraints(*workflow.intent) : std::string());
  part(loop.source_label.value_or(""));
  part(loop.item_step ? std::to_string(*loop.item_step) : std::string());
  part(item_path);
  part(*item_hash);
  return sha256_hex(byte_view(material));
}

std::optional<ReplayWorkflow> load_cached_item(std::string_view key) {
  auto folder = batch_cache_dir();
  if (!folder) return std::nullopt;
  auto text = read_file(*folder / (std::string(key) + ".json"));
  if (!text) return std::nullopt;
  auto workflow = parse_replay_workflow(*text);
  if (!workflow) return std::nullopt;
  return std::move(*workflow);
}

void store_cached_item(std::string_view key, const ReplayWorkflow& workflow) {
  auto folder = batch_cache_dir();
  if (!folder) return;
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return;
  // The folder holds other documents' values: only the owner may read it, and nothing is written into a
  // folder that could not be made so. The cache only saves a model call, so a failure is logged, not raised.
  fs::permissions(*folder, fs::perms::owner_all, ec);
  if (ec) {
    log_line(LogLevel::warn, "cua::adaptation: ",
             fmt::format("batch cache not written: {} cannot be made owner-only: {}", folder->string(), ec.message()));
    return;
  }
  const std::optional<std::string> text = compact_json(to_json(workflow));
  if (!text) {
    log_line(LogLevel::warn, "cua::adaptation: ", "batch cache not written: the item cannot be written as JSON");
    return;
  }
  if (auto written = write_file_atomically(*folder / (std::string(key) + ".json"), *text); !written) {
    log_line(LogLevel::warn, "cua::adaptation: ", "batch cache not written: " + written.error().what());
  }
}

std::optional<std::string> single_slot_source(const ReplayWorkflow& workflow) {
  std::optional<std::string> candidate;
  for (const ReplayStep& step : workflow.steps) {
    if (!step.slot || !step.slot->source) continue;
    const std::string_view source = trim_unicode_space(*step.slot->source);
    if (source.empty()) continue;
    if (!candidate) {
      candidate = std::string(source);
    } else if (*candidate != source) {
      return std::nullopt;
    }
  }
  return candidate;
}

Task<Result<ReplayWorkflow>> prepare_batch_item(const AdaptationContext& context, const ReplayWorkflow& workflow,
                                                const WorkflowLoop& loop, std::string item_path) {
  if (auto refused = refuse_edited_steps(workflow.steps, loop.start, loop.end, "repeat an edited step in a batch");
      !refused) {
    co_return fail(std::move(refused.error()));
  }
  const std::optional<std::string> key = batch_cache_key(workflow, loop, item_path);
  if (key) {
    if (std::optional<ReplayWorkflow> cached = load_cached_item(*key)) {
      notify_agent_observer(context, fmt::format("{} is unchanged since its last resolution \u2014 reusing it (no model "
                                                 "calls).",
                                                 batch_item_label(item_path)));
      co_return std::move(*cached);
    }
  }
  ReplayWorkflow body = body_workflow(workflow, loop.start, loop.end);
  const std::optional<std::string> label = loop.source_label ? loop.source_label : single_slot_source(body);
  if (label) {
    const json analysis{{"source_swaps", json::array({json{{"from", *label}, {"to", item_path}}})}};
    auto swapping = apply_source_swaps(context, body, analysis, std::nullopt);
    auto swapped = co_await std::move(swapping);
    if (!swapped) co_return fail(std::move(swapped.error()));
  }
  if (loop.item_step && *loop.item_step < body.steps.size()) {
    ReplayStep& step = body.steps[*loop.item_step];
    if (step.action_type == "attach" || step.action_type == "launch" || step.action_type == "read_file") {
      step.typed_text = item_path;
    }
  }
  if (key) store_cached_item(*key, body);
  co_return body;
}

WorkflowReplayOutcome stopped_batch_outcome(WorkflowReplayOutcome outcome, bool drop_step_count) {
  outcome.summary = "Replay stopped.";
  outcome.run_mode = "batch";
  outcome.status = "cancelled";
  if (drop_step_count) outcome.step_count.reset();
  return outcome;
}

}  // namespace tavrin::cua
