// The locale registry, the ten UI catalogues and the translation of native texts: the catalogues'
// invariants, exact code matching, and template filling.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "accounts/account_folders.hpp"
#include "accounts/ui_locale.hpp"
#include "core/json.hpp"

namespace tavrin::accounts {
namespace {

using nlohmann::ordered_json;

std::multiset<std::string> placeholders(const std::string& text) {
  std::multiset<std::string> names;
  for (std::size_t open = text.find('{'); open != std::string::npos; open = text.find('{', open + 1)) {
    const std::size_t close = text.find('}', open);
    if (close == std::string::npos) break;
    names.insert(text.substr(open + 1, close - open - 1));
  }
  return names;
}

TEST(UiCatalogues, EveryCatalogueHoldsTheSameTextsWithTheirPlaceholders) {
  const ordered_json english_keys = ordered_json::parse(locale_document("zh-CN"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : english_keys.items()) keys.push_back(key);
  ASSERT_GT(keys.size(), 60u);
  for (std::string_view code : kCatalogLocales) {
    SCOPED_TRACE(code);
    // The strict reader refuses a name given twice.
    auto parsed = parse_ordered_json_strict(locale_document(code));
    ASSERT_TRUE(parsed) << parsed.error().what();
    const ordered_json& catalog = *parsed;
    std::vector<std::string> names;
    for (const auto& [key, value] : catalog.items()) {
      names.push_back(key);
      ASSERT_TRUE(value.is_string()) << key;
      const std::string translated = value.get<std::string>();
      EXPECT_EQ(placeholders(translated), placeholders(key)) << key;
      if (key.find("Tavrin") != std::string::npos) {
        EXPECT_NE(translated.find("Tavrin"), std::string::npos) << key;
      }
    }
    EXPECT_EQ(names, keys);
    EXPECT_EQ(catalog["Tavrin"], "Tavrin");
  }
  // Every text the tray menu shows has its translations.
  for (const char* tray : {"Open Tavrin", "Stop Computer Use", "Start Time machine", "Pause Time machine",
                           "Resume Time machine", "15 minutes", "1 hour", "24 hours", "Until I turn it back on",
                           "Record Workflow", "Stop Recording", "Replay Workflow", "Replay", "No Workflows",
                           "Stop Replay", "Enable Launch at Login", "Disable Launch at Login",
                           "Launch at Login Unavailable", "Exit"}) {
    EXPECT_TRUE(english_keys.contains(tray)) << tray;
  }
}

TEST(UiCatalogues, TheRowsAsTheyStand) {
  struct Row {
    const char* english;
    const char* zh_cn;
    const char* zh_tw;
    const char* zh_hk;
    const char* ja;
    const char* de;
  };
  const Row rows[] = {
      {"Open Tavrin", "打开 Tavrin", "開啟 Tavrin", "打開 Tavrin", "Tavrinを開く", "Tavrin öffnen"},
      {"Start Time machine", "启动时光机", "啟動時光機", "啓動時光機", "タイムマシンを開始", "Zeitmaschine starten"},
      {"Until I turn it back on", "直到我重新开启", "直到我重新開啟", "直到我重新開啓", "再びオンにするまで",
       "Bis ich es wieder einschalte"},
      {"{error} Quit again to close Tavrin without it.", "{error} 再次退出将关闭 Tavrin，并放弃保存该录制。",
       "{error} 再次結束將關閉 Tavrin，並放棄儲存該錄製。", "{error} 再次結束將關閉 Tavrin，並放棄儲存該錄製。",
       "{error} 保存せずにTavrinを閉じるには、もう一度終了してください。",
       "{error} Wähle erneut Beenden, um Tavrin ohne sie zu schließen."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.english);
    EXPECT_EQ(translate_for_locale("zh-CN", row.english), row.zh_cn);
    EXPECT_EQ(translate_for_locale("zh-TW", row.english), row.zh_tw);
    EXPECT_EQ(translate_for_locale("zh-HK", row.english), row.zh_hk);
    EXPECT_EQ(translate_for_locale("ja", row.english), row.ja);
    EXPECT_EQ(translate_for_locale("de", row.english), row.de);
  }
}

TEST(UiLocale, CodesMatchExactlyAndUnknownTextsStayEnglish) {
  for (const char* code : {"en", "zh-CN", "zh-TW", "zh-HK", "ja", "es", "pt-BR", "fr", "de", "ko", "it"}) {
    EXPECT_TRUE(is_enabled_ui_locale(code)) << code;
  }
  for (const char* code : {"EN", "zh", "pt", "fr-FR", "zh-cn", "zh_CN", ""}) EXPECT_FALSE(is_enabled_ui_locale(code)) << code;
  EXPECT_EQ(translate_for_locale("en", "Open Tavrin"), "Open Tavrin");
  EXPECT_EQ(translate_for_locale("zh", "Open Tavrin"), "Open Tavrin");
  EXPECT_EQ(translate_for_locale("fr-FR", "Open Tavrin"), "Open Tavrin");
  EXPECT_EQ(translate_for_locale("ja", "No catalogue has this"), "No catalogue has this");
  EXPECT_EQ(translate_for_locale("ja", ""), "");
}

TEST(UiLocale, TemplatesAreFilledAfterTranslation) {
  struct Case {
    const char* locale;
    const char* text;
    TemplateValues values;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"de", "{error} Quit again to close Tavrin without it.", {{"error", "Disk full."}},
       "Disk full. Wähle erneut Beenden, um Tavrin ohne sie zu schließen."},
      {"en", "a {missing} b", {{"other", "x"}}, "a {missing} b"},
      {"en", "open { brace", {{"brace", "x"}}, "open { brace"},
      {"en", "x {a{b} y", {{"a", "1"}, {"b", "2"}}, "x {a{b} y"},
      {"en", "{v}", {{"v", "{v}"}}, "{v}"},
      {"en", "{v}{v}", {{"v", "1"}, {"v", "2"}}, "11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(translate_template_for_locale(c.locale, c.text, c.values), c.expected);
  }
}

TEST(UiLocale, AFirstRunIsJudgedWhereTheDataRootLeads) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    bool make_target;  // the folder the data root names, or its link leads to
    bool root_is_link;
    bool fresh;
  };
  const std::vector<Case> cases = {
      {"no data root yet", false, false, true},
      {"a data root", true, false, false},
      {"a link to a folder not made yet", false, true, true},
      {"a link to a data root", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::AccountFolders folders;
    const fs::path target = c.root_is_link ? folders.temp() / "elsewhere" : folders.root();
    if (c.make_target) fs::create_directories(target);
    if (c.root_is_link) {
      fs::create_directories(folders.root().parent_path());
      fs::create_symlink(target, folders.root());
    }
    UiLocale locale;
    locale.note_fresh_install();
    locale.load();
    EXPECT_EQ(locale.state(), (LocaleState{.effective_locale = "en", .fresh_install = c.fresh}));
  }
}

}  // namespace
}  // namespace tavrin::accounts
