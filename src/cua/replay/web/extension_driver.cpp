#include "cua/replay/web/extension_driver.hpp"

#include <charconv>
#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/encoding.hpp"
#include "core/text.hpp"
#include "cua/recording_draft/recorded_action.hpp"
#include "cua/replay/run/values.hpp"
#include "cua/replay/web/upload_files.hpp"
#include "cua/selector_strength.hpp"

namespace tavrin::cua::replay {
namespace {

using Json = nlohmann::ordered_json;

std::optional<double> parse_decimal(std::string_view text) {
  text = trim_unicode_space(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // from_chars would also take "inf" and "nan", which are no decimal numbers.
  if (text.empty() || !(is_ascii_digit(text.front()) || text.front() == '.')) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return negative ? -value : value;
}

Json selector_json(const DomSelector& dom) { return to_json(dom); }

}  // namespace

bool is_ok_answer(std::string_view answer) { return answer == "ok" || answer.starts_with("ok:"); }

bool is_not_found_answer(std::string_view answer) {
  return answer.empty() || answer == "not_found" || answer.starts_with("not_found:");
}

std::optional<std::pair<double, double>> parse_coordinate_pair(std::string_view text) {
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const std::optional<double> x = parse_decimal(text.substr(0, comma));
  const std::optional<double> y = parse_decimal(text.substr(comma + 1));
  if (!x || !y) return std::nullopt;
  return std::pair{*x, *y};
}

std::optional<std::pair<double, double>> parse_rect_answer(std::string_view answer) {
  if (!answer.starts_with("rect:")) return std::nullopt;
  std::string_view rest = answer.substr(5);
  rest = rest.substr(0, rest.find(':'));
  return parse_coordinate_pair(rest);
}

std::string upload_file_name(std::string_view path) {
  const std::filesystem::path name = std::filesystem::path(path).filename();
  if (name.empty() || name == "." || name == "..") return "upload.bin";
  return name.string();
}

std::string mime_type_for_path(std::string_view path) {
  const std::string name = upload_file_name(path);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "application/octet-stream";
  const std::string extension = ascii_lower(std::string_view(name).substr(dot + 1));
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},     {"png", "image/png"}, {"gif", "image/gif"},
      {"webp", "image/webp"}, {"pdf", "application/pdf"}, {"txt", "text/plain"}, {"csv", "text/csv"},
  };
  for (const auto& [known, type] : kTypes) {
    if (extension == known) return std::string(type);
  }
  return "application/octet-stream";
}

ExtensionDriver::ExtensionDriver(std::shared_ptr<PageLink> link, ExtensionDriverOptions options)
    : link_(std::move(link)), options_(std::move(options)) {}

MonotonicTime ExtensionDriver::now() const {
  return options_.timings.clock->monotonic_now();
}

Task<void> ExtensionDriver::pause(std::chrono::milliseconds duration) {
  if (options_.timings.sleep) {
    Task<void> sleeping = options_.timings.sleep(duration);
    co_await std::move(sleeping);
  } else {
    Task<void> sleeping = sleep_for(duration);
    co_await std::move(sleeping);
  }
}

bool ExtensionDriver::stop_requested() const {
  return options_.stop_flag != nullptr && options_.stop_flag->load(std::memory_order_relaxed);
}

void ExtensionDriver::warn(std::string_view line) const {
  if (options_.warn) {
    options_.warn(line);
  } else {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  }
}

Task<std::string> ExtensionDriver::call_page_function(std::string name, Json args) {
  Json command = {{"cmd", "call"}, {"func", std::move(name)}, {"args", std::move(args)}};
  Task<Result<PageReply>> asking = link_->request(std::move(command), options_.timings.call_limit);
  Result<PageReply> reply = co_await std::move(asking);
  if (!reply || !reply->ok || !reply->value) co_return std::string();
  co_return std::move(*reply->value);
}

Task<Result<PageReply>> ExtensionDriver::command(Json command) {
  Task<Result<PageReply>> asking = link_->request(std::move(command), options_.timings.command_limit);
  co_return co_await std::move(asking);
}

Task<bool> ExtensionDriver::probe_extension() {
  Json tab_info = {{"cmd", "tab_info"}};
  // The probe waits less than the request lives: a late answer is dropped by the round trip.
  Task<Result<PageReply>> asking = link_->request(std::move(tab_info), options_.timings.command_limit);
  Task<Result<PageReply>> limited = with_timeout(std::move(asking), options_.timings.probe_limit);
  Result<PageReply> reply = co_await std::move(limited);
  co_return reply && reply->ok;
}

Task<Result<bool>> ExtensionDriver::arm() {
  std::shared_ptr<DomReceiver> receiver = link_->install_dom_sink();
  Task<Result<PageReply>> asking = command(Json{{"cmd", "arm"}});
  Result<PageReply> reply = co_await std::move(asking);
  if (!reply) {
    receiver->close();
    co_return fail(std::move(reply.error()));
  }
  if (!reply->ok) {
    link_->remove_dom_sink();
    receiver->close();
    co_return fail(reply->error.value_or("arm failed"));
  }
  {
    auto held = co_await dom_receiver_.lock();
    if (*held) (*held)->close();
    *held = std::move(receiver);
  }
  if (reply->value && *reply->value == "armed_no_page") {
    warn("cua::web: armed, but the extension cannot script this page — recording it via accessibility instead "
         "(on Safari, allow the extension on this website)");
    co_return false;
  }
  co_return true;
}

Task<std::optional<DomSinkMessage>> ExtensionDriver::next_dom_message() {
  auto held = co_await dom_receiver_.lock();
  if (!*held) co_return std::nullopt;
  std::shared_ptr<DomReceiver> receiver = *held;
  Task<std::optional<DomSinkMessage>> waiting = receiver->next();
  co_return co_await std::move(waiting);
}

Task<Result<std::optional<std::string>>> ExtensionDriver::read_back(DomSelector dom) {
  Json call = {{"cmd", "call"}, {"func", "__tavrinReadBack"}, {"args", Json::array({selector_json(dom)})}};
  Task<Result<PageReply>> asking = command(std::move(call));
  Result<PageReply> reply = co_await std::move(asking);
  if (!reply) co_return fail(std::move(reply.error()));
  if (!reply->ok) co_return fail(reply->error.value_or("read_back failed"));
  co_return std::move(reply->value);
}

// A stop of the replay ends the wait at its next look: the user who stops it does not sit out a page that
// never finishes loading.
Task<void> ExtensionDriver::wait_ready() {
  if (stop_requested()) co_return;
  co_await pause(options_.timings.ready_pause);
  for (int check = 0; check < 20 && !stop_requested(); ++check) {
    Task<std::string> asking = call_page_function("__tavrinReadyState", Json::array());
    const std::string state = co_await std::move(asking);
    if (state == "complete") co_return;
    co_await pause(options_.timings.ready_pause);
  }
}

Task<std::string> ExtensionDriver::snapshot(std::vector<std::string> scopes, std::optional<std::string> near) {
  Json argument = {{"scopes", scopes}, {"near", near ? Json(*near) : Json(nullptr)}};
  Task<std::string> asking = call_page_function("__tavrinSnapshot", Json::array({std::move(argument)}));
  co_return co_await std::move(asking);
}

Task<std::string> ExtensionDriver::page_text() {
  Task<std::string> asking = call_page_function("__tavrinPageText", Json::array());
  co_return co_await std::move(asking);
}

Task<bool> ExtensionDriver::click_at(double x, double y) {
  Task<std::string> asking = call_page_function("__tavrinClickAt", Json::array({x, y}));
  const std::string answer = co_await std::move(asking);
  co_return answer == "ok";
}

Task<std::optional<std::string>> ExtensionDriver::screenshot() {
  Task<Result<PageReply>> asking = command(Json{{"cmd", "screenshot"}});
  Result<PageReply> reply = co_await std::move(asking);
  if (!reply || !reply->ok || !reply->value) co_return std::nullopt;
  Result<Bytes> image = base64_decode(*reply->value);
  if (!image) co_return std::nullopt;
  co_return std::string(image->begin(), image->end());
}

Task<std::pair<double, double>> ExtensionDriver::viewport() {
  Task<std::string> asking = call_page_function("__tavrinViewport", Json::array());
  const std::string answer = co_await std::move(asking);
  co_return parse_coordinate_pair(answer).value_or(std::pair{0.0, 0.0});
}

Task<bool> ExtensionDriver::navigate(std::string url) {
  Task<Result<PageReply>> asking = command(Json{{"cmd", "navigate"}, {"url", url}});
  Result<PageReply> reply = co_await std::move(asking);
  if (!reply) co_return false;
  if (reply->value && *reply->value == "unverified") {
    warn("cua::web: navigated to " + url +
         " but could not confirm it — the browser withheld the tab URL (on Safari: the extension has no access "
         "to this site yet)");
  }
  co_return reply->ok;
}

Task<std::string> ExtensionDriver::tab_info() {
  Task<Result<PageReply>> asking = command(Json{{"cmd", "tab_info"}});
  Result<PageReply> reply = co_await std::move(asking);
  if (!reply || !reply->ok || !reply->value) co_return std::string();
  co_return std::move(*reply->value);
}

Task<bool> ExtensionDriver::focus() {
  Task<Result<PageReply>> asking = command(Json{{"cmd", "focus"}});
  Result<PageReply> reply = co_await std::move(asking);
  co_return reply && reply->ok;
}

Task<bool> ExtensionDriver::navigate_fragment(std::string fragment) {
  Task<std::string> asking = call_page_function("__tavrinNavigateFragment", Json::array({fragment}));
  const std::string answer = co_await std::move(asking);
  co_return answer == "ok";
}

Task<bool> ExtensionDriver::element_present(DomSelector dom) {
  Task<std::string> asking = call_page_function("__tavrinElementPresent", Json::array({selector_json(dom)}));
  const std::string answer = co_await std::move(asking);
  co_return answer == "yes";
}

Task<bool> ExtensionDriver::wait_for_element(DomSelector dom) {
  for (int check = 1; check <= 8; ++check) {
    Task<bool> asking = element_present(dom);
    if (co_await std::move(asking)) co_return true;
    if (check == 8 || stop_requested()) co_return false;
    co_await pause(options_.timings.retry_pause);
  }
  co_return false;
}

std::string ExtensionDriver::browser_name() const { return link_->current_browser_name(); }

// ---- Actuation ----------------------------------------------------------------------------------------

Task<bool> ExtensionDriver::pause_before_deadline(MonotonicTime deadline) {
  if (!(now() + options_.timings.retry_pause < deadline)) co_return false;
  if (stop_requested()) co_return false;
  co_await pause(options_.timings.retry_pause);
  co_return !stop_requested();
}

Task<bool> ExtensionDriver::actuate_by_page(std::string type, const Json& selector, std::string value, bool submit,
                                            MonotonicTime deadline) {
  while (true) {
    Json request = {{"type", type}, {"selector", selector}, {"value", value}, {"submit", submit}};
    Task<std::string> asking = call_page_function("__tavrinActuate", Json::array({std::move(request)}));
    const std::string answer = co_await std::move(asking);
    if (!is_not_found_answer(answer)) co_return is_ok_answer(answer);
    if (!co_await pause_before_deadline(deadline)) co_return false;
  }
}

Task<bool> ExtensionDriver::insert_text(const Json& selector, std::string text, bool submit,
                                        MonotonicTime deadline) {
  while (true) {
    Task<std::string> asking = call_page_function("__tavrinInsertText", Json::array({selector, text, submit}));
    const std::string answer = co_await std::move(asking);
    if (is_not_found_answer(answer)) {
      if (!co_await pause_before_deadline(deadline)) co_return false;
      continue;
    }
    if (answer == "typed") co_return true;
    if (answer == "select" || answer == "noexec") {
      Task<bool> acting = actuate_by_page("change", selector, std::move(text), submit, deadline);
      co_return co_await std::move(acting);
    }
    co_return false;
  }
}

Task<bool> ExtensionDriver::pointer_click_at(std::pair<double, double> point) {
  Task<std::string> asking = call_page_function("__tavrinPointerClickAt", Json::array({point.first, point.second}));
  const std::string answer = co_await std::move(asking);
  co_return answer == "ok";
}

Task<bool> ExtensionDriver::wait_menu_closed() {
  for (int check = 0; check < 4; ++check) {
    Task<std::string> asking = call_page_function("__tavrinMenuOpen", Json::array());
    const std::string answer = co_await std::move(asking);
    if (answer != "yes") co_return true;
    co_await pause(options_.timings.retry_pause);
  }
  co_return false;
}

Task<bool> ExtensionDriver::click_flow(const Json& selector, MonotonicTime deadline) {
  while (true) {
    Task<std::string> asking = call_page_function("__tavrinLocateRect", Json::array({selector}));
    const std::string answer = co_await std::move(asking);
    if (answer == "skip") break;
    if (std::optional<std::pair<double, double>> point = parse_coordinate_pair(answer)) {
      Task<bool> clicking = pointer_click_at(*point);
      if (co_await std::move(clicking)) co_return true;
      break;
    }
    if (!co_await pause_before_deadline(deadline)) break;
  }
  Task<bool> fallback = actuate_by_page("click", selector, "", false, deadline);
  co_return co_await std::move(fallback);
}

Task<bool> ExtensionDriver::key_flow(const Json& selector, std::string key, MonotonicTime deadline) {
  while (true) {
    Task<std::string> asking = call_page_function("__tavrinPressKey", Json::array({selector, key}));
    const std::string answer = co_await std::move(asking);
    if (!is_not_found_answer(answer)) co_return is_ok_answer(answer);
    if (!co_await pause_before_deadline(deadline)) co_return false;
  }
}

Task<bool> ExtensionDriver::add_row_flow(MonotonicTime deadline) {
  while (true) {
    Task<std::string> asking = call_page_function("__tavrinAddRowRect", Json::array());
    const std::string answer = co_await std::move(asking);
    if (std::optional<std::pair<double, double>> point = parse_coordinate_pair(answer)) {
      Task<bool> clicking = pointer_click_at(*point);
      co_return co_await std::move(clicking);
    }
    if (!co_await pause_before_deadline(deadline)) co_return false;
  }
}

Task<bool> ExtensionDriver::option_list_flow(const Json& selector, MonotonicTime deadline) {
  for (int attempt = 1; attempt <= 4; ++attempt) {
    Json request = {{"type", "click"}, {"selector", selector}};
    Task<std::string> asking = call_page_function("__tavrinActuate", Json::array({std::move(request)}));
    const std::string answer = co_await std::move(asking);
    if (is_ok_answer(answer)) co_return true;
    if (attempt < 4 && !co_await pause_before_deadline(deadline)) co_return false;
  }
  Task<std::string> filtering = call_page_function("__tavrinComboFilter", Json::array({selector}));
  const std::string filtered = co_await std::move(filtering);
  if (filtered != "typed") {
    Task<bool> fallback = actuate_by_page("click", selector, "", false, deadline);
    co_return co_await std::move(fallback);
  }
  while (true) {
    if (!co_await pause_before_deadline(deadline)) {
      Task<std::string> dismissing = call_page_function("__tavrinDismissOpen", Json::array());
      co_await std::move(dismissing);
      co_return false;
    }
    Task<std::string> asking = call_page_function("__tavrinComboCommitRect", Json::array({selector}));
    const std::string answer = co_await std::move(asking);
    if (std::optional<std::pair<double, double>> point = parse_coordinate_pair(answer)) {
      Task<bool> clicking = pointer_click_at(*point);
      if (!co_await std::move(clicking)) continue;
    } else if (answer != "enter") {
      continue;
    }
    Task<bool> closing = wait_menu_closed();
    if (co_await std::move(closing)) co_return true;
  }
}

Task<bool> ExtensionDriver::combobox_fill(const DomSelector& dom, const Json& selector, std::string text,
                                          MonotonicTime deadline) {
  Task<bool> inserting = insert_text(selector, text, false, deadline);
  if (!co_await std::move(inserting)) co_return false;
  while (co_await pause_before_deadline(deadline)) {
    Task<std::string> asking = call_page_function("__tavrinComboResolve", Json::array({text}));
    const std::string answer = co_await std::move(asking);
    if (answer.starts_with("rect:")) {
      std::optional<std::pair<double, double>> point = parse_rect_answer(answer);
      if (!point) continue;
      Task<bool> clicking = pointer_click_at(*point);
      if (!co_await std::move(clicking)) continue;
    } else if (answer == "pending") {
      continue;
    } else if (answer != "enter") {
      break;
    }
    Task<bool> closing = wait_menu_closed();
    if (co_await std::move(closing)) co_return true;
  }
  Task<std::string> dismissing = call_page_function("__tavrinDismissOpen", Json::array());
  co_await std::move(dismissing);
  Task<Result<std::optional<std::string>>> reading = read_back(dom);
  Result<std::optional<std::string>> value = co_await std::move(reading);
  const std::string shown = value && *value ? **value : std::string();
  // The field counts as filled when it shows the text, even with no option committed.
  co_return values_match(text, shown);
}

Task<Result<bool>> ExtensionDriver::send_files(const Json& selector, SetFiles files, MonotonicTime deadline) {
  for (const std::string& path : files.paths) {
    // A read that throws (a file too large to hold) must end this actuation, not the run that awaits it.
    auto reading = [path, rule = files.rule]() -> Result<std::string> {
      try {
        return read_upload_file(path, rule);
      } catch (...) {
        return fail("background task failed");
      }
    };
    Task<Result<std::string>> loading = run_blocking(std::move(reading));
    Result<std::string> content = co_await std::move(loading);
    if (!content) co_return fail(std::move(content.error()));
    const std::size_t chunks = (content->size() + kUploadChunkBytes - 1) / kUploadChunkBytes;
    Json begin = {{"cmd", "file_begin"},
                  {"name", upload_file_name(path)},
                  {"mime", mime_type_for_path(path)},
                  {"chunks", static_cast<std::uint32_t>(chunks)}};
    Task<Result<PageReply>> announcing = command(std::move(begin));
    Result<PageReply> announced = co_await std::move(announcing);
    if (!announced) co_return fail(std::move(announced.error()));
    if (!announced->ok) co_return false;
    for (std::size_t seq = 0; seq < chunks; ++seq) {
      const std::string_view bytes = std::string_view(*content).substr(seq * kUploadChunkBytes, kUploadChunkBytes);
      Json chunk = {{"cmd", "file_chunk"}, {"seq", static_cast<std::uint32_t>(seq)}, {"b64", base64_encode(byte_view(bytes))}};
      Task<Result<PageReply>> sending = command(std::move(chunk));
      Result<PageReply> sent = co_await std::move(sending);
      if (!sent) co_return fail(std::move(sent.error()));
      if (!sent->ok) co_return false;
    }
    while (true) {
      Task<Result<PageReply>> ending = command(Json{{"cmd", "file_end"}, {"selector", selector}});
      Result<PageReply> ended = co_await std::move(ending);
      if (!ended) co_return fail(std::move(ended.error()));
      if (ended->ok) break;
      if (ended->error != "not_found") co_return false;
      if (!co_await pause_before_deadline(deadline)) co_return false;
    }
  }
  co_return true;
}

Task<Result<bool>> ExtensionDriver::actuate(PageAction action, DomSelector dom) {
  const MonotonicTime deadline = now() + options_.timings.actuation_deadline;
  const Json selector = selector_json(dom);
  // A selector whose texts are not UTF-8 cannot be written: a flow that names the element ends with that
  // error rather than asking the page until the deadline. A file transfer names it only in its last
  // command, whose request fails the same way; an added row names none.
  if (!std::holds_alternative<SetFiles>(action) && !std::holds_alternative<AddRow>(action)) {
    try {
      (void)selector.dump();
    } catch (const Json::exception& e) {
      co_return fail(std::string("encode selector: ") + e.what());
    }
  }
  if (std::holds_alternative<Click>(action)) {
    Task<bool> clicking = is_list_option_element(dom) ? option_list_flow(selector, deadline) : click_flow(selector, deadline);
    co_return co_await std::move(clicking);
  }
  if (Type* fill = std::get_if<Type>(&action)) {
    bool combobox = false;
    if (!fill->plain) {
      combobox = is_combobox_like(dom);
      if (!combobox) {
        Task<std::string> asking = call_page_function("__tavrinIsCombobox", Json::array({selector}));
        const std::string answer = co_await std::move(asking);
        combobox = answer == "yes";
      }
    }
    Task<bool> typing = combobox ? combobox_fill(dom, selector, fill->text, deadline)
                                 : insert_text(selector, fill->text, fill->submit, deadline);
    co_return co_await std::move(typing);
  }
  if (SetFiles* files = std::get_if<SetFiles>(&action)) {
    Task<Result<bool>> sending = send_files(selector, std::move(*files), deadline);
    co_return co_await std::move(sending);
  }
  if (std::holds_alternative<AddRow>(action)) {
    Task<bool> adding = add_row_flow(deadline);
    co_return co_await std::move(adding);
  }
  Task<bool> pressing = key_flow(selector, std::get<Key>(action).key, deadline);
  co_return co_await std::move(pressing);
}

}  // namespace tavrin::cua::replay
