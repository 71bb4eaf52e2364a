// What the adaptation tests share: a run context whose model road answers from the scripted model and
// whose observer keeps every line, and small step makers.
#pragma once

#include <string>
#include <vector>

#include "cua/adaptation/progress.hpp"
#include "cua/synth/scripted_model.hpp"
#include "cua/workflow_model.hpp"

namespace tavrin::cua::test {

struct AdaptationRun {
  ScriptedModel model;
  std::vector<std::string> lines;
  AdaptationContext context() {
    const SynthesisServices services = model.services();
    return AdaptationContext{
        .observer = make_agent_observer([this](std::string line) { lines.push_back(std::move(line)); }),
        .road = ToolCallRoad{.send = services.complete, .wait = [this](std::uint32_t attempt) -> Task<void> {
                               model.waits.push_back(std::chrono::milliseconds(attempt));
                               co_return;
                             }}};
  }
};

inline ReplayStep make_step(std::string action, std::string app = "editor") {
  ReplayStep s;
  s.action_type = std::move(action);
  s.app = std::move(app);
  return s;
}
inline ReplayStep on_page(ReplayStep s, std::string css, std::optional<std::string> nearby = std::nullopt) {
  s.selector = ElementSelector{};
  s.selector->dom = DomSelector{.css = std::move(css), .nearby_text = std::move(nearby)};
  return s;
}
inline ReplayStep with_slot(ReplayStep s, std::string role, std::string kind = "source", std::string source = "a.pdf") {
  s.slot = SlotMeta{.kind = std::move(kind), .role = std::move(role), .source = std::move(source)};
  return s;
}
inline ReplayStep typing(std::string text, std::string app = "editor") {
  ReplayStep s = make_step("type", std::move(app));
  s.typed_text = std::move(text);
  return s;
}
// A click on an option of a page's pop-up list.
inline ReplayStep choosing(std::string option) {
  ReplayStep s = on_page(make_step("click", "firefox"), "span.choice", option);
  s.selector->dom->role = "option";
  s.hint = "Choose the line item account";
  s.typed_text = std::move(option);
  return s;
}

}  // namespace tavrin::cua::test
