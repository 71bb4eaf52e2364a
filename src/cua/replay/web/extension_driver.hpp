// The page driver over the browser extension: every operation of the page-driving interface as one or
// more requests on a `PageLink` (the hub's own link or a local client's), page functions run inside the
// page with a 5-second limit, the extension's other commands with 20 seconds, and the actuation of a
// recorded action within one 6-second deadline: clicks, typing, keys, added rows, option lists,
// comboboxes and file uploads streamed in 256 KiB chunks.
//
//   auto driver = std::make_shared<ExtensionDriver>(link, ExtensionDriverOptions{.stop_flag = &flags->stop});
//   Result<bool> done = co_await driver->actuate(Type{.text = "Alice"}, dom);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "core/async_mutex.hpp"
#include "core/error.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "cua/replay/web/page_driver.hpp"
#include "cua/replay/web/page_link.hpp"

namespace tavrin::cua::replay {

// Every wait of the driver. `clock` and `sleep` stand in for the monotonic clock and the runtime's timer.
struct PageDriverTimings {
  std::chrono::milliseconds call_limit{5'000};     // a page-function call
  std::chrono::milliseconds command_limit{20'000};  // arm, screenshot, navigate, tab_info, focus, read-back, files
  std::chrono::milliseconds probe_limit{3'000};
  std::chrono::milliseconds actuation_deadline{6'000};
  std::chrono::milliseconds retry_pause{250};  // actuation retries, element checks, the menu check
  std::chrono::milliseconds ready_pause{150};
  std::shared_ptr<const tavrin::Clock> clock = shared_real_clock();
  std::function<Task<void>(std::chrono::milliseconds)> sleep{};
};

struct ExtensionDriverOptions {
  PageDriverTimings timings{};
  // The replay stop flag; none: never stopped.
  const std::atomic<bool>* stop_flag = nullptr;
  // Where the driver's warnings go (standard error when empty).
  std::function<void(std::string_view)> warn{};
};

// Answers of the page functions, compared byte-exactly.
bool is_ok_answer(std::string_view answer);
bool is_not_found_answer(std::string_view answer);
// "x,y" with white space around each number; none unless both parse.
std::optional<std::pair<double, double>> parse_coordinate_pair(std::string_view text);
// "rect:x,y" or "rect:x,y:label".
std::optional<std::pair<double, double>> parse_rect_answer(std::string_view answer);
// By the last component's extension, ASCII letter case ignored; "application/octet-stream" otherwise.
std::string mime_type_for_path(std::string_view path);
// The last component, or "upload.bin" when the path has none.
std::string upload_file_name(std::string_view path);

inline constexpr std::size_t kUploadChunkBytes = 256 * 1024;

class ExtensionDriver final : public HubPageDriver {
 public:
  ExtensionDriver(std::shared_ptr<PageLink> link, ExtensionDriverOptions options = {});

  Task<Result<bool>> arm() override;
  Task<std::optional<DomSinkMessage>> next_dom_message() override;
  // A `Type` whose `plain` is set never asks whether the field is a combobox.
  Task<Result<bool>> actuate(PageAction action, DomSelector dom) override;
  Task<Result<std::optional<std::string>>> read_back(DomSelector dom) override;
  Task<void> wait_ready() override;
  Task<std::string> snapshot(std::vector<std::string> scopes, std::optional<std::string> near) override;
  Task<std::string> page_text() override;
  Task<bool> click_at(double x, double y) override;
  Task<std::optional<std::string>> screenshot() override;
  Task<std::pair<double, double>> viewport() override;
  Task<bool> navigate(std::string url) override;
  Task<std::string> tab_info() override;
  Task<bool> focus() override;
  Task<bool> navigate_fragment(std::string fragment) override;
  Task<bool> element_present(DomSelector dom) override;
  Task<bool> wait_for_element(DomSelector dom) override;
  std::string browser_name() const override;
  bool drives_browser_page() const override { return true; }

  Task<bool> probe_extension() override;

 private:
  struct Actuation;
  Task<std::string> call_page_function(std::string name, nlohmann::ordered_json args);
  Task<Result<PageReply>> command(nlohmann::ordered_json command);
  Task<void> pause(std::chrono::milliseconds duration);
  std::chrono::steady_clock::time_point now() const;
  bool stop_requested() const;
  void warn(std::string_view line) const;

  Task<bool> pause_before_deadline(std::chrono::steady_clock::time_point deadline);
  Task<bool> actuate_by_page(std::string type, const nlohmann::ordered_json& selector, std::string value, bool submit,
                             std::chrono::steady_clock::time_point deadline);
  Task<bool> insert_text(const nlohmann::ordered_json& selector, std::string text, bool submit,
                         std::chrono::steady_clock::time_point deadline);
  Task<bool> pointer_click_at(std::pair<double, double> point);
  Task<bool> wait_menu_closed();
  Task<bool> click_flow(const nlohmann::ordered_json& selector, std::chrono::steady_clock::time_point deadline);
  Task<bool> key_flow(const nlohmann::ordered_json& selector, std::string key, std::chrono::steady_clock::time_point deadline);
  Task<bool> add_row_flow(std::chrono::steady_clock::time_point deadline);
  Task<bool> option_list_flow(const nlohmann::ordered_json& selector, std::chrono::steady_clock::time_point deadline);
  Task<bool> combobox_fill(const DomSelector& dom, const nlohmann::ordered_json& selector, std::string text,
                           std::chrono::steady_clock::time_point deadline);
  Task<Result<bool>> send_files(const nlohmann::ordered_json& selector, SetFiles files,
                                std::chrono::steady_clock::time_point deadline);

  // Constant after construction.
  const std::shared_ptr<PageLink> link_;
  const ExtensionDriverOptions options_;
  // The DOM sink's receiving end; held by next_dom_message while it waits.
  AsyncMutexed<std::shared_ptr<DomReceiver>> dom_receiver_;
};

}  // namespace tavrin::cua::replay
