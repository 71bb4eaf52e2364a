// What leaves the machine when a workflow is exported: the sensitive-text test, the classification of
// typed values, the analysis the dialog shows, and the redaction pass over the sidecar.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "cua/cua_fixture.hpp"
#include "cua/recording_draft/storage.hpp"
#include "cua/sanitize.hpp"

namespace tavrin::cua {
namespace {

using nlohmann::json;

// Every string of the value by its path ("steps[0].selector.label").
void flatten_texts(const json& value, const std::string& path, std::map<std::string, std::string>& out) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) flatten_texts(*it, path.empty() ? it.key() : path + "." + it.key(), out);
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) flatten_texts(value[i], path + "[" + std::to_string(i) + "]", out);
  } else if (value.is_string()) {
    out[path] = value.get<std::string>();
  }
}

TEST(SensitiveText, SubstringsAndWholeTokens) {
  struct Case {
    const char* text;
    bool sensitive;
  };
  const Case cases[] = {
      {"Card PIN", true},        {"Spinner", false},   {"shipping", false}, {"pin\xC3\xA9", true},
      {"Classname", true},       {"Access tokens", true}, {"OTP code", true}, {"cvc", true},
      {"Security Code", true},   {"e-mail", false},     {"API-Key", true},   {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_sensitive_text(c.text), c.sensitive) << c.text;
}

TEST(TypedValue, ClassifiesByFieldLabelPathAndSource) {
  struct Case {
    const char* step;
    const char* reason;
  };
  const Case cases[] = {
      {R"({"typedText":"hunter2","selector":{"role":"SecureTextField"}})", "password field"},
      {R"({"typedText":"hunter2","selector":{"role":"AXSecureTextField","label":"Name"}})", "password field"},
      {R"({"typedText":"x","selector":{"label":"Name","identifier":"api_token"}})", "looks sensitive"},
      {R"({"typedText":"x","hint":"Type the one-time code"})", "looks sensitive"},
      {R"({"typedText":"C:\\Users\\me\\a.txt"})", "file path"},
      {R"({"typedText":"c:/x"})", "file path"},
      {R"({"typedText":" ~/notes.txt "})", "file path"},
      {R"({"typedText":"/home/me"})", "file path"},
      {R"({"typedText":"\\\\server\\share"})", "file path"},
      {R"({"typedText":"C:"})", "literal"},
      {R"({"typedText":"1:\\x"})", "literal"},
      {R"({"typedText":"42","slot":{"kind":"source"}})", "source value"},
      {R"({"typedText":"42","slot":{"kind":"computed"}})", "literal"},
  };
  for (const Case& c : cases) {
    const ValueClassification verdict = classify_typed_value(json::parse(c.step));
    EXPECT_EQ(verdict.reason, c.reason) << c.step;
    EXPECT_EQ(verdict.forced, std::string_view(c.reason) == "password field") << c.step;
    EXPECT_EQ(verdict.default_redact, std::string_view(c.reason) != "literal") << c.step;
  }
  EXPECT_EQ(suggest_value_label(json::parse(R"({"slot":{"role":"  "},"selector":{"label":" Email "}})"), 0), "Email");
  EXPECT_EQ(suggest_value_label(json::parse(R"({"selector":{"label":5}})"), 2), "value 3");
  // A label showing the value names no variable; a short value shows only as the whole label.
  EXPECT_EQ(suggest_value_label(json::parse(R"({"typedText":"a","selector":{"label":"Email"}})"), 0), "Email");
  EXPECT_EQ(suggest_value_label(json::parse(R"({"typedText":" 7 ","selector":{"label":"7"}})"), 0), "value 1");
  EXPECT_EQ(suggest_value_label(json::parse(R"({"typedText":"Bob Smith","selector":{"label":"Bob Smith\t"},)"
                                            R"("slot":{"role":"Hello Bob Smith"}})"), 1),
            "value 2");
}

TEST(ExportAnalysis, ListsWhatIsStrippedWhatMayBeRedactedAndWhatTheUserWrote) {
  const json sidecar = json::parse(R"({
    "name":"w","sourceHashes":{},"teachingContext":"t","intent":{"goal":"g"},"groups":[{"rows":[]}],
    "steps":[
      {"typedText":"hunter2","selector":{"role":"SecureTextField","url":"https://x.example/?q=1"}},
      {"typedText":"  ","guard":{"expectedEffectDiff":""}},
      {"typedText":""},
      {"hint":"Use the password","instructionEdited":true,"guard":{}},
      "not a step"
    ]})");
  EXPECT_EQ(to_json(analyze_export_sidecar(sidecar)).dump(),
            R"j({"literals":[{"stepIndex":0,"text":"hunter2","defaultRedact":true,"forced":true,)j"
            R"j("reason":"password field","suggestedLabel":"value 1"},{"stepIndex":1,"text":"  ",)j"
            R"j("defaultRedact":false,"forced":false,"reason":"literal","suggestedLabel":"value 2"}],)j"
            R"j("authoredInstructions":[{"stepIndex":3,"instruction":"Use the password","sensitive":true}],)j"
            R"j("autoStripped":["source file hashes (absolute local paths)",)j"
            R"j("private goal and additional teaching evidence",)j"
            R"j("workflow goal and notes when any recorded value is redacted",)j"
            R"j("recorded page responses (what the screen showed after a step)",)j"
            R"j("query strings on recorded page URLs",)j"
            R"j("recorded targets and screen context for edited instructions",)j"
            R"j("recorded table row values (the row and column shape is kept)"],"hasSidecar":true})j");
  const json no_steps = json::parse(R"({"sourceStats":1,"steps":{}})");
  EXPECT_EQ(to_json(analyze_export_sidecar(no_steps)).dump(),
            R"j({"literals":[],"authoredInstructions":[],"autoStripped":["source file stats (absolute local paths)"],)j"
            R"j("hasSidecar":true})j");
  EXPECT_EQ(to_json(analyze_export_sidecar(json::array())).dump(),
            R"({"literals":[],"authoredInstructions":[],"autoStripped":[],"hasSidecar":false})");
}

TEST(RedactForExport, APasswordNeverTravelsWhateverTheUserChose) {
  const json sidecar = json::parse(R"({"name":"w","steps":[
    {"actionType":"type","typedText":"hunter2!","kind":"parametric","selector":{"role":"SecureTextField"},
     "hint":"Type hunter2! into the password field"},
    {"actionType":"type","typedText":"Note","hint":"Type Note"}]})");
  const std::vector<Redaction> choices = {{.step_index = 0, .redact = false, .label = " Login password "}};
  RedactedWorkflow out = redact_workflow_for_export(sidecar, choices);
  const json& step = out.sidecar["steps"][0];
  EXPECT_TRUE(step["typedText"].is_null());
  EXPECT_EQ(step["kind"], "agent");
  EXPECT_EQ(step["hint"], "Type {login_password} into the password field");
  EXPECT_EQ(out.sidecar.dump().find("hunter2"), std::string::npos) << out.sidecar.dump();
  ASSERT_EQ(out.required_variables.size(), 1u);
  EXPECT_EQ(out.required_variables[0], (RequiredVariable{.key = "login_password",
                                                         .label = "Login password",
                                                         .hint = "Redacted secret — supply at replay",
                                                         .step_index = 0,
                                                         .original_kind = StepKind::parametric}));
  EXPECT_EQ(out.sidecar["requiredVariables"],
            json::parse(R"([{"hint":"Redacted secret — supply at replay","key":"login_password",)"
                        R"("label":"Login password","originalKind":"parametric","stepIndex":0}])"));
  // The literal step stays as it was.
  EXPECT_EQ(out.sidecar["steps"][1], sidecar["steps"][1]);
}

TEST(RedactForExport, KeysLabelsAndLiteralReplacement) {
  const json sidecar = json::parse(R"({"name":"w","intent":{"goal":"g"},"requiredVariables":[{"key":"old"}],
    "steps":[
      {"typedText":"a@b.example","selector":{"label":"Email"},"hint":"mail a@b.example.org"},
      {"typedText":"c@d.example","selector":{"label":"email!"},"guard":{"expectedEffect":"shows c@d.example"}},
      {"typedText":"4111 1111","kind":"Agent"},
      {"typedText":"abc","hint":"abc abc"},
      {"typedText":"a@b.example.org","selector":{"label":"###"}}
    ]})");
  const std::vector<Redaction> choices = {{.step_index = 0, .redact = true},
                                          {.step_index = 1, .redact = true},
                                          {.step_index = 2, .redact = true, .label = "  Card number!!  "},
                                          {.step_index = 3, .redact = true},
                                          {.step_index = 4, .redact = false},
                                          {.step_index = 4, .redact = true}};
  RedactedWorkflow out = redact_workflow_for_export(sidecar, choices);
  std::vector<std::string> keys;
  for (const auto& variable : out.required_variables) keys.push_back(variable.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"email", "email_2", "card_number", "value_4", "value_5"}));
  EXPECT_EQ(out.required_variables[2].label, "Card number!!");
  EXPECT_EQ(out.required_variables[2].original_kind, StepKind::deterministic);  // "Agent" is no kind
  EXPECT_EQ(out.required_variables[0].hint, std::nullopt);
  // The longer literal goes first, so the address inside it is not replaced on its own.
  EXPECT_EQ(out.sidecar["steps"][0]["hint"], "mail {value_5}");
  EXPECT_EQ(out.sidecar["steps"][1]["guard"]["expectedEffect"], "shows {email_2}");
  // Three characters are not searched for in other steps, but go from their own step's words.
  EXPECT_EQ(out.sidecar["steps"][3]["hint"], "{value_4} {value_4}");
  EXPECT_FALSE(out.sidecar.contains("intent"));
  EXPECT_EQ(out.sidecar["requiredVariables"].size(), 5u);
}

// An older recording named an unnamed editor by its text: the clear and the type step both carry it.
TEST(RedactForExport, ARedactedValueIsLeftInNoTextOfTheWorkflow) {
  const json sidecar = json::parse(R"({"name":"w","displayTitle":"Note","steps":[
    {"actionType":"clear_document","app":"mousepad","selector":{"role":"WebArea","label":"Grüße 42\t"}},
    {"actionType":"type","app":"mousepad","typedText":"Grüße 42","selector":{"role":"WebArea","label":"Grüße 42\t"},
     "hint":"Type \"Grüße 42\""},
    {"actionType":"type","app":"form","typedText":"7","selector":{"role":"TextField","label":"7"}},
    {"actionType":"click","app":"gnome-calculator","selector":{"role":"Button","label":"7"},"hint":"Click 7"}],
    "loops":[{"id":"l","hint":"for each Grüße 42","start":0,"end":1}]})");
  RedactedWorkflow out = redact_workflow_for_export(sidecar, {{.step_index = 1, .redact = true},
                                                             {.step_index = 2, .redact = true}});
  const std::string text = out.sidecar.dump();
  EXPECT_EQ(text.find("Grüße 42"), std::string::npos) << text;
  EXPECT_EQ(out.sidecar["steps"][0]["selector"]["label"], "{value_2}\t");
  EXPECT_EQ(out.required_variables[0].label, "value 2") << "a label showing the value names no variable";
  // A short value is replaced where it is the whole text of its own step, not in another step's button.
  EXPECT_EQ(out.sidecar["steps"][2]["selector"]["label"], "{" + out.required_variables[1].key + "}");
  EXPECT_EQ(out.sidecar["steps"][3], sidecar["steps"][3]);
  EXPECT_EQ(out.sidecar["steps"][1]["app"], "mousepad");
  EXPECT_EQ(redact_literals("Type Grüße 42 now", out.replaced), "Type {value_2} now");

  // Every text that carries a value is rewritten, and no other.
  std::map<std::string, std::string> before, after;
  flatten_texts(sidecar, "", before);
  flatten_texts(out.sidecar, "", after);
  std::vector<std::string> rewritten;
  for (const auto& [path, text] : before) {
    if (!path.ends_with(".typedText") && after[path] != text) rewritten.push_back(path);
  }
  EXPECT_EQ(rewritten, (std::vector<std::string>{"loops[0].hint", "steps[0].selector.label", "steps[1].hint",
                                                 "steps[1].selector.label", "steps[2].selector.label"}));

  // In its own step a short value goes where it stands as a word, once, even when its key holds it.
  const json counted = json::parse(R"j({"steps":[{},{},{"typedText":"3","selector":{"label":"3"},
    "hint":"Type 3 (3 items, not 31)"}]})j");
  RedactedWorkflow three = redact_workflow_for_export(counted, {{.step_index = 2, .redact = true}});
  ASSERT_EQ(three.required_variables.size(), 1u);
  EXPECT_EQ(three.required_variables[0].key, "value_3");
  EXPECT_EQ(three.sidecar["steps"][2]["selector"]["label"], "{value_3}");
  EXPECT_EQ(three.sidecar["steps"][2]["hint"], "Type {value_3} ({value_3} items, not 31)");
}

// The saved workflow's analysis offers each value with its six members and nothing more, its own SKILL.md
// notwithstanding.
TEST(AnalyzeWorkflowExport, ASavedWorkflowsValueIsOfferedWithItsSixMembers) {
  testing::SignedInProfile profile;
  const auto folder = profile.profile() / "skills" / "note";
  ASSERT_TRUE(write_file_atomically(folder / ".tavrin" / "workflow.json",
                                    R"({"name":"note","intent":{"goal":"Grüße 42"},"groups":[{"rows":[["Grüße 42"]]}],)"
                                    R"("steps":[{"actionType":"type","typedText":"Grüße 42","hint":"Type it"}]})"));
  ASSERT_TRUE(write_file_atomically(folder / "SKILL.md", "1. Type \"Grüße 42\"\n"));
  auto analysis = analyze_workflow_export("note");
  ASSERT_TRUE(analysis) << analysis.error().what();
  const nlohmann::ordered_json literals = to_json(*analysis)["literals"];
  ASSERT_EQ(literals.size(), 1u) << literals.dump();
  std::vector<std::string> members;
  for (const auto& [key, value] : literals[0].items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"stepIndex", "text", "defaultRedact", "forced", "reason", "suggestedLabel"}));
}

TEST(RedactForExport, StripsLocalDetailsEvenWithNothingRedacted) {
  const json sidecar = json::parse(R"({"name":"w","sourceHashes":{"/a":"00"},"sourceStats":{},"teachingContext":"t",
    "intent":{"goal":"g"},"requiredVariables":[{"key":"k"}],
    "groups":[{"rows":[["1","2"],{"x":1}]}],
    "steps":[
      {"typedText":"hello","guard":{"expectedEffectDiff":"d","precondition":"p"},
       "selector":{"url":"https://shop.example/cart?id=1#top"}},
      {"selector":{"url":"https://ada:pw@login.example:8443/in?next=/a@b"}},
      {"selector":{"url":"https://login.example/mail@home"}},
      {"instructionEdited":true,"hint":"do it","guard":{"precondition":"p"},
       "selector":{"url":"https://me:pw@shop.example:8443/a?b","label":"Buy","dom":{"css":"#buy"}}},
      {"instructionEdited":true,"selector":{"url":"https://shop.example/cart"}},
      {"instructionEdited":true,"selector":{"url":"no-scheme","role":"Button"}},
      {"instructionEdited":true,"selector":{"dom":{"css":"#x"}}}
    ]})");
  RedactedWorkflow out = redact_workflow_for_export(sidecar, {});
  EXPECT_TRUE(out.required_variables.empty());
  const json expected = json::parse(R"({"name":"w","intent":{"goal":"g"},"requiredVariables":[{"key":"k"}],
    "groups":[{"rows":[["",""],{"x":1}]}],
    "steps":[
      {"typedText":"hello","guard":{"precondition":"p"},"selector":{"url":"https://shop.example/cart"}},
      {"selector":{"url":"https://login.example:8443/in"}},
      {"selector":{"url":"https://login.example/mail@home"}},
      {"instructionEdited":true,"hint":"do it","selector":{"url":"https://shop.example:8443","dom":{"css":""}}},
      {"instructionEdited":true,"selector":{"url":"https://shop.example/cart"}},
      {"instructionEdited":true},
      {"instructionEdited":true,"selector":{"dom":{"css":""}}}
    ]})");
  EXPECT_EQ(out.sidecar, expected) << out.sidecar.dump();
  EXPECT_EQ(redact_workflow_for_export(json("x"), {}).sidecar, json("x"));
}

TEST(AnalyzeWorkflowExport, ReadsTheSavedSidecarOrAnswersTheEmptyAnalysis) {
  testing::SignedInProfile profile;
  const auto file = [&](const char* name) { return profile.profile() / "skills" / name / ".tavrin" / "workflow.json"; };
  ASSERT_TRUE(write_file_atomically(file("saved"), R"({"name":"saved","teachingContext":"t","steps":[]})"));
  ASSERT_TRUE(write_file_atomically(file("broken"), "{"));
  auto saved = analyze_workflow_export("saved");
  ASSERT_TRUE(saved) << saved.error().what();
  EXPECT_TRUE(saved->has_sidecar);
  EXPECT_EQ(saved->auto_stripped, std::vector<std::string>{"private goal and additional teaching evidence"});
  for (const char* name : {"broken", "missing"}) {
    auto empty = analyze_workflow_export(name);
    ASSERT_TRUE(empty) << name;
    EXPECT_FALSE(empty->has_sidecar) << name;
  }
  EXPECT_TRUE(analyze_workflow_export("..").error().what().starts_with("agent error: invalid workflow name"));
}

}  // namespace
}  // namespace tavrin::cua
