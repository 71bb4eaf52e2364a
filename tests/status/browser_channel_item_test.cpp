// The browser item of the status report: the first thing that keeps a browser from connecting, and what
// to do about it; the workflows group does not suffer from it.
#include <gtest/gtest.h>

#include "status/browser_channel_item.hpp"
#include "status/groups.hpp"

namespace tavrin::status {
namespace {

BrowserChannelFacts ready() {
  return BrowserChannelFacts{.hub_running = true,
                             .manifest_written = true,
                             .host_path = "/opt/tavrin/bin/tavrin-nmhost",
                             .host_present = true,
                             .allowed_origins = {"chrome-extension://jfbkelboapaccfamkibcicbdheagfaee/"},
                             .extension_dir = "/opt/tavrin/bin/resources/browser-extension"};
}

TEST(BrowserChannelItem, NamesWhatKeepsABrowserAwayAndTheStepThatFixesIt) {
  struct Case {
    const char* name;
    BrowserChannelFacts facts;
    ItemStatus status;
    const char* code;
    std::vector<std::string> says;
  };
  std::vector<Case> cases;
  cases.push_back({"connected", ready(), ItemStatus::ok, "browser_connected", {"connected (chrome)"}});
  cases.back().facts.connected_browser = "chrome";
  cases.push_back({"connected, even where the host has gone since", ready(), ItemStatus::ok, "browser_connected", {}});
  cases.back().facts.connected_browser = "edge";
  cases.back().facts.host_present = false;
  cases.push_back({"nothing allowed", ready(), ItemStatus::warning, "browser_extension_not_allowed",
                   {"No browser extension is allowed to connect; set TAVRIN_TRUST_DEV_EXTENSION=1 ",
                    "TAVRIN_STORE_EXTENSION_ID", "~/.config/environment.d/", "restart"}});
  cases.back().facts.allowed_origins.clear();
  cases.push_back({"host missing, before the list", ready(), ItemStatus::warning, "browser_host_missing",
                   {"/opt/tavrin/bin/tavrin-nmhost", "scripts/build tavrin-nmhost"}});
  cases.back().facts.host_present = false;
  cases.back().facts.allowed_origins.clear();
  cases.push_back({"never registered", BrowserChannelFacts{}, ItemStatus::warning, "browser_host_unregistered",
                   {"web_channel_register"}});
  cases.push_back({"hub stopped", ready(), ItemStatus::warning, "browser_hub_stopped", {"signed in"}});
  cases.back().facts.hub_running = false;
  cases.push_back({"allowed, nobody came", ready(), ItemStatus::warning, "browser_not_connected",
                   {"no browser has connected", "from /opt/tavrin/bin/resources/browser-extension",
                    "chrome://extensions", "Developer mode"}});
  cases.push_back({"allowed, no folder shipped", ready(), ItemStatus::warning, "browser_not_connected",
                   {"load it unpacked in chrome://extensions"}});
  cases.back().facts.extension_dir.reset();

  for (const Case& c : cases) {
    const StatusItem item = browser_channel_item(c.facts);
    EXPECT_EQ(item.id, "browser-channel") << c.name;
    EXPECT_EQ(item.status, c.status) << c.name;
    EXPECT_EQ(item.detail_code, c.code) << c.name;
    const std::string detail = item.detail.value_or("");
    for (const std::string& part : c.says) EXPECT_NE(detail.find(part), std::string::npos) << c.name << ": " << detail;
  }
}

TEST(BrowserChannelItem, AWarningLeavesTheWorkflowsGroupAsItWas) {
  BrowserChannelFacts facts = ready();
  facts.allowed_origins.clear();
  auto groups = build_status_groups({browser_channel_item(facts)});
  ASSERT_TRUE(groups) << groups.error().what();
  for (const StatusGroup& group : *groups) {
    if (group.id != "workflows") continue;
    ASSERT_EQ(group.items.size(), 1u);
    EXPECT_FALSE(group.items[0].attention);
    EXPECT_EQ(group.level, GroupLevel::full) << group.summary;
    return;
  }
  ADD_FAILURE() << "no workflows group";
}

}  // namespace
}  // namespace tavrin::status
