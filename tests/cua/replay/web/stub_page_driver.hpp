// A page driver whose every operation succeeds with nothing in it; tests override what they script.
#pragma once

#include "cua/replay/web/page_driver.hpp"

namespace tavrin::cua::replay {

class StubPageDriver : public HubPageDriver {
 public:
  Task<bool> probe_extension() override { co_return true; }
  Task<bool> focus() override { co_return true; }
  Task<std::string> tab_info() override { co_return std::string(); }
  Task<bool> navigate(std::string) override { co_return true; }
  Task<bool> navigate_fragment(std::string) override { co_return true; }
  Task<void> wait_ready() override { co_return; }
  Task<Result<bool>> actuate(PageAction, DomSelector) override { co_return false; }
  Task<bool> wait_for_element(DomSelector) override { co_return true; }
  Task<Result<std::optional<std::string>>> read_back(DomSelector) override { co_return std::optional<std::string>(); }
  std::string browser_name() const override { return std::string(); }
  Task<Result<bool>> arm() override { co_return true; }
  Task<std::optional<DomSinkMessage>> next_dom_message() override { co_return std::nullopt; }
  Task<std::string> snapshot(std::vector<std::string>, std::optional<std::string>) override { co_return ""; }
  Task<std::string> page_text() override { co_return ""; }
  Task<bool> click_at(double, double) override { co_return true; }
  Task<std::optional<std::string>> screenshot() override { co_return std::nullopt; }
  Task<std::pair<double, double>> viewport() override { co_return std::pair{0.0, 0.0}; }
  Task<bool> element_present(DomSelector) override { co_return true; }
  bool drives_browser_page() const override { return true; }
};

}  // namespace tavrin::cua::replay
