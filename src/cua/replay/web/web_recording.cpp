#include "cua/replay/web/web_recording.hpp"

#include <cctype>
#include <cstdio>
#include <utility>

#include "core/text.hpp"
#include "cua/browser_names.hpp"
#include "cua/record/processor.hpp"
#include "cua/web/dom_consequence.hpp"
#include "cua/web/messages.hpp"

namespace tavrin::cua::replay {
namespace {


bool is_page_address(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://") || url.starts_with("file://");
}

bool is_password_field(const DomSelector& dom) {
  if (dom.role && *dom.role == "password") return true;
  // A selector like input[type="password"] names the field even when the extension gave no role.
  const std::string css = [&] {
    std::string kept;
    for (char c : dom.css) {
      if (c != ' ' && c != '"' && c != '\'') kept += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return kept;
  }();
  return css.find("[type=password]") != std::string::npos;
}

// The step a user action on a page element becomes; none for other event types.
std::optional<RecordedAction> web_action(const tavrin::Clock& clock, const DomEvent& event, const std::string& app) {
  if (!event.selector) return std::nullopt;
  RecordedAction action{.timestamp = record::now_timestamp(clock), .app = app};
  if (event.type == "click" || event.type == "dblclick" || event.type == "submit") {
    action.action_type = "click";
  } else if (event.type == "change") {
    action.action_type = "type";
    // What is typed into a password field is never kept.
    if (!is_password_field(*event.selector)) action.typed_text = event.value;
  } else if (event.type == "key") {
    action.action_type = "key_press";
    action.key_name = event.value;
  } else {
    return std::nullopt;
  }
  const DomSelector& dom = *event.selector;
  if (dom.role && !dom.role->empty()) action.element_role = dom.role;
  if (dom.nearby_text) action.element_label = dom.nearby_text;
  ElementSelector selector{.dom = dom};
  if (!event.url.empty()) selector.url = event.url;
  action.selector = std::move(selector);
  return action;
}

void append(const SharedActions& actions, RecordedAction action) {
  std::lock_guard lock(actions->mutex);
  actions->items.push_back(std::move(action));
  ++actions->changes;
}

bool same_field(const RecordedAction& a, const RecordedAction& b) {
  return a.app == b.app && a.selector && b.selector && a.selector->dom && b.selector->dom &&
         a.selector->dom->css == b.selector->dom->css;
}

// A field's value is reported once it is committed, which the key that leaves it (Tab) or sends it (Enter)
// does after its own key was reported: the value goes before that key, so that the replay types it first.
void append_typed_value(const SharedActions& actions, RecordedAction typed) {
  std::lock_guard lock(actions->mutex);
  std::vector<RecordedAction>& items = actions->items;
  if (!items.empty() && items.back().action_type == "key_press" && same_field(items.back(), typed)) {
    items.insert(items.end() - 1, std::move(typed));
  } else {
    items.push_back(std::move(typed));
  }
  ++actions->changes;
}

void report(const ProgressSink& progress, std::string line) {
  if (progress && *progress) (*progress)(std::move(line));
}

}  // namespace

std::optional<std::string> normalise_browser_name(std::string_view family) {
  if (family == "edge") return std::string("msedge");
  for (std::string_view same : {"chrome", "brave", "opera", "firefox", "vivaldi", "arc"}) {
    if (family == same) return std::string(family);
  }
  return std::nullopt;
}

void record_web_navigation(const tavrin::Clock& clock, const SharedActions& actions, const ProgressSink& progress,
                           const std::string& app, std::string url) {
  // The address travels as the step's text, as the workflow builder reads navigations.
  RecordedAction step{.timestamp = record::now_timestamp(clock), .app = app, .action_type = "navigate", .typed_text = std::move(url)};
  append(actions, std::move(step));
  report(progress, "Recorded (web): navigate");
}

namespace {

// The browser the recording is in: the foreground application, else Edge; the extension's own browser
// when it names one within a few reads.
Task<std::string> recorded_browser_app(const WebSessionServices& services, HubPageDriver& driver,
                                       BrowserRecordingState& state) {
  std::string app = services.foreground_app ? services.foreground_app() : std::string();
  if (app.empty() || !is_browser_app(app)) app = "msedge";
  {
    std::lock_guard lock(state.mutex);
    state.family = browser_family(app);
  }
  std::optional<std::string> extension_family;
  for (int read = 0; read < 12; ++read) {
    const std::string name = driver.browser_name();
    if (!name.empty()) {
      extension_family = browser_family(name);
      if (extension_family) {
        std::lock_guard lock(state.mutex);
        state.family = extension_family;
      }
      break;
    }
    if (services.sleep) {
      Task<void> pausing = services.sleep(services.name_pause);
      co_await std::move(pausing);
    } else {
      Task<void> pausing = sleep_for(services.name_pause);
      co_await std::move(pausing);
    }
  }
  // The browser in front that the extension serves keeps its own executable's name (Chromium's pages are
  // "chrome" to the extension, its windows "chromium"): the replay finds the window by that name.
  if (extension_family && browser_family(app) != extension_family) {
    if (std::optional<std::string> named = normalise_browser_name(*extension_family)) app = *named;
  }
  co_return app;
}

}  // namespace

Task<void> record_web_session(WebSessionServices services, SharedActions actions, ProgressSink progress,
                              std::shared_ptr<BrowserRecordingState> state) {
  auto warn = [&services](const std::string& line) {
    if (services.warn) {
      services.warn(line);
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  };
  auto set_capture = [&](BrowserCapture capture) {
    std::lock_guard lock(state->mutex);
    state->capture = capture;
    if (capture == BrowserCapture::since_page_event) state->last_page_event = services.clock->monotonic_now();
  };

  Task<Result<std::shared_ptr<HubPageDriver>>> connecting = services.connect();
  Result<std::shared_ptr<HubPageDriver>> connected = co_await std::move(connecting);
  if (!connected) {
    warn("cua::web: DOM channel unavailable, recording via AX instead: " + connected.error().what());
    co_return;
  }
  std::shared_ptr<HubPageDriver> driver = std::move(*connected);
  Task<Result<bool>> arming = driver->arm();
  Result<bool> armed = co_await std::move(arming);
  if (!armed) {
    warn("cua::web: couldn't arm the DOM recorder, recording via AX instead: " + armed.error().what());
    co_return;
  }
  const bool drives_page = driver->drives_browser_page();
  if (!drives_page) {
    set_capture(BrowserCapture::no_page_event_yet);
  } else if (*armed) {
    set_capture(BrowserCapture::since_page_event);
  }

  Task<std::string> naming = recorded_browser_app(services, *driver, *state);
  const std::string app = co_await std::move(naming);

  Task<std::string> asking = driver->tab_info();
  std::string current_url = co_await std::move(asking);
  std::optional<std::string> start_url;
  if (is_page_address(trim_unicode_space(current_url))) start_url = current_url;
  bool action_recorded = false;
  bool last_was_action = false;

  while (true) {
    Task<std::optional<DomSinkMessage>> waiting = driver->next_dom_message();
    std::optional<DomSinkMessage> message = co_await std::move(waiting);
    if (!message) co_return;
    const DomEvent* event = std::get_if<DomEvent>(&*message);
    const std::string type = event ? event->type : std::get<RecordingStatus>(*message).state;
    if (type == "armed_no_page") {
      bool was_capturing = false;
      {
        std::lock_guard lock(state->mutex);
        was_capturing = state->capture != BrowserCapture::not_capturing;
        state->capture = BrowserCapture::not_capturing;
      }
      if (was_capturing) warn("cua::web: the extension can't capture this page — recording via AX instead");
      continue;
    }
    if (drives_page) set_capture(BrowserCapture::since_page_event);
    if (type == "ready" || type == "capturing" || event == nullptr) continue;
    if (type == "navigate") {
      const std::string url(trim_unicode_space(event->url));
      if (is_page_address(url) && url != current_url) {
        current_url = url;
        if (!action_recorded) {
          start_url = url;
        } else if (!last_was_action) {
          record_web_navigation(*services.clock, actions, progress, app, url);
        }
      }
      last_was_action = false;
      continue;
    }
    if (type == "consequence") {
      if (!event->consequence) continue;
      std::optional<std::string> text = web::describe_consequence(*event->consequence);
      if (!text) continue;
      std::lock_guard lock(actions->mutex);
      if (!actions->items.empty() && !actions->items.back().dom_after) {
        actions->items.back().dom_after = std::move(*text);
        ++actions->changes;
      }
      continue;
    }
    std::optional<RecordedAction> step = web_action(*services.clock, *event, app);
    if (!step) continue;
    if (!action_recorded) {
      action_recorded = true;
      if (start_url) record_web_navigation(*services.clock, actions, progress, app, *std::exchange(start_url, std::nullopt));
    }
    if (step->action_type == "type") {
      append_typed_value(actions, std::move(*step));
    } else {
      append(actions, std::move(*step));
    }
    last_was_action = true;
    report(progress, "Recorded (web): " + type);
  }
}

Task<void> disarm_recorded_page(std::shared_ptr<web::BrowserLink> link, std::chrono::milliseconds limit,
                                std::function<void(std::string_view)> warn) {
  if (!link) co_return;
  Task<Result<web::Response>> asking = web::hub_request(std::move(link), web::command::disarm(), limit);
  Result<web::Response> reply = co_await std::move(asking);
  // What the page answered does not matter: only that it heard.
  if (reply) co_return;
  const std::string line =
      "cua::web: disarm not acknowledged (" + reply.error().what() + ") — the extension may still be armed";
  if (warn) {
    warn(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

}  // namespace tavrin::cua::replay
