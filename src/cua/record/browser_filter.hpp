// While the browser channel records a browser's pages from inside the page, the same input also reaches the
// desktop taps; these predicates tell the processor which desktop events belong to such a page, so that one
// input is not recorded twice.
//
//   BrowserRecordingState browser;                  // the browser channel's page recording writes it
//   if (in_armed_browser_page(context, event, app, browser, clock())) continue;
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cua/browser_names.hpp"
#include "cua/record/context.hpp"
#include "cua/record/tap.hpp"

namespace tavrin::cua::record {

enum class BrowserCapture { not_capturing, no_page_event_yet, since_page_event };

// Shared with the browser channel's page recording, which writes it.
struct BrowserRecordingState {
  mutable std::mutex mutex;
  // Guarded by mutex.
  std::optional<std::string> family;  // a browser_family word
  BrowserCapture capture = BrowserCapture::not_capturing;
  std::chrono::steady_clock::time_point last_page_event{};  // with since_page_event
};

// How many documents ("WebArea") hold the element, itself included, counting up to 2 over at most 60
// elements.
int web_area_depth(ax::AxService& ax, const platform::AccessibleRef& element);

// Whether the event concerns an element inside exactly one document of the browser whose pages are being
// recorded, while that recording is live (no page event for more than 5 whole seconds ends that). A click,
// key or text of that browser whose process shows no accessibility tree counts as the page's.
bool in_armed_browser_page(UiContext& context, const TapEvent& event, std::string_view app,
                           const BrowserRecordingState& state, std::chrono::steady_clock::time_point now);

// Whether that browser reported page events within the last 5 whole seconds (or is armed without any yet).
bool browser_recently_active(std::string_view app, const BrowserRecordingState& state,
                             std::chrono::steady_clock::time_point now);

}  // namespace tavrin::cua::record
