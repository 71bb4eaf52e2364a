#include "codex/deep_check.hpp"

#include <sys/stat.h>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "codex/app_server/client.hpp"
#include "codex/app_server/launch.hpp"
#include "codex/config.hpp"
#include "models/asr/config.hpp"
#include "models/chat_models.hpp"
#include "models/install/download.hpp"
#include "models/install/sources.hpp"

namespace tavrin::codex {
namespace fs = std::filesystem;

namespace {
namespace deep_check_impl {

struct ModelFileEntry {
  std::string label;
  std::optional<fs::path> path;
  std::string sha256;
};

void add_row(std::vector<DeepCheckItem>& rows, std::string name, bool ok, std::string detail) {
  rows.push_back(DeepCheckItem{std::move(name), ok, std::move(detail)});
}

void probe_home(std::vector<DeepCheckItem>& rows) {
  auto located = managed_codex_home();
  if (!located) {
    add_row(rows, "Codex home", false, located.error().what());
    return;
  }
  std::error_code ec;
  const bool has_config = fs::exists(located->home / "config.toml", ec);
  const std::string home = located->home.string();
  add_row(rows, "Codex home", has_config, has_config ? home : home + " has no config.toml");
}

void record_configuration(std::vector<DeepCheckItem>& rows, const nlohmann::json& reply) {
  const nlohmann::json& config = reply.is_object() && reply.contains("config") ? reply.at("config") : reply;
  std::string provider = "<unset>";
  if (config.is_object()) {
    if (auto it = config.find("model_provider"); it != config.end() && it->is_string()) provider = it->get<std::string>();
  }
  const bool routed = provider == "tavrin";
  add_row(rows, "Requests route through Tavrin", routed,
          routed ? "model_provider = " + provider
                 : "model_provider = " + provider + "; requests would bypass the Tavrin router");
  bool memory_off = false;
  if (config.is_object()) {
    if (auto memories = config.find("memories"); memories != config.end() && memories->is_object()) {
      auto use = memories->find("use_memories");
      memory_off = use != memories->end() && use->is_boolean() && !use->get<bool>();
    }
  }
  add_row(rows, "Built-in memory disabled", memory_off,
          memory_off ? "Tavrin memory is the one in play" : "built-in memory is on; it blocks the memory MCP tools");
}

std::vector<ModelFileEntry> model_file_entries(const models::install::InstallSources& sources) {
  std::vector<ModelFileEntry> entries;
  const models::LocalModelSpec chat = models::active_chat_model();
  const auto files = models::install::chat_model_files(sources, chat.id);
  std::optional<fs::path> chat_path;
  if (auto folder = models::models_dir(chat.subdir)) chat_path = *folder / chat.chat_filename;
  entries.push_back({"Chat model (" + chat.display_name + ")", chat_path, files ? files->chat.sha256 : std::string()});
  entries.push_back({"Chat vision projector", models::chat_mmproj_path(chat),
                     files && files->mmproj ? files->mmproj->sha256 : std::string()});
  entries.push_back({"Embedding model", models::embed_model_path(), sources.embed_model.sha256});
  entries.push_back({"ASR model", models::asr::asr_model_path(), sources.asr_model.sha256});
  entries.push_back({"ASR audio encoder", models::asr::asr_mmproj_path(), sources.asr_mmproj.sha256});
  return entries;
}

}  // namespace deep_check_impl
}  // namespace

nlohmann::ordered_json deep_check_report_json(const DeepCheckReport& report) {
  nlohmann::ordered_json checks = nlohmann::ordered_json::array();
  for (const auto& item : report.checks) {
    nlohmann::ordered_json row;
    row["name"] = item.name;
    row["ok"] = item.ok;
    row["detail"] = item.detail;
    checks.push_back(std::move(row));
  }
  nlohmann::ordered_json out;
  out["ok"] = report.ok;
  out["checks"] = std::move(checks);
  return out;
}

std::optional<std::size_t> own_mcp_server_tool_count(const nlohmann::json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto list = reply.find("data");
  if (list == reply.end()) list = reply.find("servers");
  if (list == reply.end() || !list->is_array()) return std::nullopt;
  for (const auto& server : *list) {
    if (!server.is_object()) continue;
    auto name = server.find("name");
    if (name == server.end() || !name->is_string() || name->get_ref<const std::string&>() != "tavrin") continue;
    auto tools = server.find("tools");
    if (tools == server.end()) return std::nullopt;
    return tools->is_array() || tools->is_object() ? tools->size() : 0;
  }
  return std::nullopt;
}

namespace {
namespace deep_check_impl {

// One model file's row; none when it is not on disk or the hashing was stopped. Blocking.
std::optional<DeepCheckItem> verify_model_file(const ModelFileEntry& entry, const CancelToken& stop) {
  if (stop.cancelled() || !entry.path) return std::nullopt;
  // Only an entry whose metadata cannot be read is left out (never installed: not a failure). Anything
  // else there that is no regular file, a folder say, cannot be the model: a mismatch, and never opened
  // (a pipe would hold the open).
  struct stat st {};
  if (::stat(entry.path->c_str(), &st) != 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  Result<std::string> digest =
      S_ISREG(st.st_mode) ? models::install::sha256_file_hex(*entry.path, size, {},
                                                             models::install::InstallTimings{}.progress_interval,
                                                             real_clock(), stop)
                          : Result<std::string>(fail(entry.path->string() + " is not a regular file"));
  if (stop.cancelled()) return std::nullopt;
  return model_file_item(entry.label, *entry.path, size, entry.sha256, digest);
}

}  // namespace deep_check_impl
}  // namespace

void verify_local_model_files(std::vector<DeepCheckItem>& rows, const models::install::InstallSources& sources,
                              const CancelToken& stop) {
  for (const auto& entry : deep_check_impl::model_file_entries(sources)) {
    if (stop.cancelled()) return;
    if (auto row = deep_check_impl::verify_model_file(entry, stop)) rows.push_back(std::move(*row));
  }
}

DeepCheckItem model_file_item(std::string label, const fs::path& path, std::uint64_t size,
                              std::string_view expected_sha256, const Result<std::string>& digest) {
  // A file that cannot be read is no verified copy: the row asks for the same repair as a wrong digest.
  if (!digest || !models::install::digest_matches(expected_sha256, *digest)) {
    return DeepCheckItem{std::move(label), false,
                         "SHA-256 mismatch at " + path.string() + " \xE2\x80\x94 run the matching install to repair"};
  }
  return DeepCheckItem{std::move(label), true, "SHA-256 verified (" + models::install::format_size(size) + ")"};
}

Task<void> run_deep_check_probes(std::shared_ptr<CodexRuntimeState> state,
                                 std::shared_ptr<std::vector<DeepCheckItem>> rows, DeepCheckServices services) {
  // A run abandoned at the limit stops at its next step: a probe that its cancellation ended adds no row.
  auto cancellation = co_await boost::asio::this_coro::cancellation_state;
  const auto abandoned = [&cancellation] { return cancellation.cancelled() != boost::asio::cancellation_type::none; };
  deep_check_impl::probe_home(*rows);

  std::shared_ptr<AppServerClient> client;
  {
    auto connecting = codex_runtime_client(state);
    auto connected = co_await std::move(connecting);
    if (abandoned()) co_return;
    if (connected) {
      client = std::move(*connected);
      deep_check_impl::add_row(*rows, "App-server starts", true, "handshake completed");
    } else {
      deep_check_impl::add_row(*rows, "App-server starts", false, connected.error().what());
    }
  }

  Status routing = fail("the local router is not available in this process");
  if (services.ensure_routing_server) {
    auto ensuring = services.ensure_routing_server();
    routing = co_await std::move(ensuring);
    if (abandoned()) co_return;
  }
  deep_check_impl::add_row(*rows, "Local router owned by this app", routing.has_value(),
                           routing ? "listening" : routing.error().what());

  if (client) {
    nlohmann::json empty = nlohmann::json::object();
    auto reading = app_server_request(*client, "config/read", std::move(empty));
    auto config = co_await std::move(reading);
    if (abandoned()) co_return;
    if (config) {
      deep_check_impl::record_configuration(*rows, *config);
    } else {
      deep_check_impl::add_row(*rows, "Requests route through Tavrin", false, call_error_text(config.error()));
    }

    nlohmann::json detail = {{"detail", "toolsAndAuthOnly"}};
    auto listing = app_server_request(*client, "mcpServerStatus/list", std::move(detail));
    auto servers = co_await std::move(listing);
    if (abandoned()) co_return;
    if (!servers) {
      deep_check_impl::add_row(*rows, "Tavrin tools available", false, call_error_text(servers.error()));
    } else if (auto count = own_mcp_server_tool_count(*servers)) {
      deep_check_impl::add_row(*rows, "Tavrin tools available", *count != 0, std::to_string(*count) + " tool(s)");
    } else {
      deep_check_impl::add_row(*rows, "Tavrin tools available", false, "the tavrin MCP server did not connect");
    }
  }
  client.reset();

  // Hashing gigabytes of model files can outlast the limit: an abandoned check stops waiting for it at
  // once, and the hashing stops at its next read rather than running on after the report.
  CancelToken stop;
  struct StopOnExit {
    CancelToken stop;
    ~StopOnExit() { stop.cancel(); }
  } stop_on_exit{stop};
  std::function<Result<std::vector<deep_check_impl::ModelFileEntry>>()> list =
      [sources = services.install_sources] {
        return Result<std::vector<deep_check_impl::ModelFileEntry>>(deep_check_impl::model_file_entries(sources));
      };
  Task<Result<std::vector<deep_check_impl::ModelFileEntry>>> listing = run_blocking_abandonable(std::move(list));
  Result<std::vector<deep_check_impl::ModelFileEntry>> entries = co_await std::move(listing);
  if (abandoned() || !entries) co_return;
  // One file at a time, each row added as its file is done: a limit reached while a later file is hashed
  // keeps the rows of the files verified before it.
  for (const auto& entry : *entries) {
    std::function<Result<std::optional<DeepCheckItem>>()> verify = [entry, stop] {
      return Result<std::optional<DeepCheckItem>>(deep_check_impl::verify_model_file(entry, stop));
    };
    Task<Result<std::optional<DeepCheckItem>>> hashing = run_blocking_abandonable(std::move(verify));
    Result<std::optional<DeepCheckItem>> found = co_await std::move(hashing);
    if (abandoned() || !found) co_return;
    if (*found) rows->push_back(std::move(**found));
  }
}

Task<DeepCheckReport> codex_deep_check(std::shared_ptr<CodexRuntimeState> state, DeepCheckServices services,
                                       std::chrono::milliseconds limit) {
  auto rows = std::make_shared<std::vector<DeepCheckItem>>();
  Task<void> probes = run_deep_check_probes(std::move(state), rows, std::move(services));
  Status finished = co_await with_timeout(std::move(probes), limit);
  DeepCheckReport report;
  report.checks = std::move(*rows);
  if (!finished) {
    report.checks.push_back({"Install verification", false,
                             "verification did not finish within 30s; completed checks are shown above"});
  }
  for (const auto& item : report.checks) report.ok = report.ok && item.ok;
  co_return report;
}

}  // namespace tavrin::codex
