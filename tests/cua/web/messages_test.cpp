// The shapes of the channel's messages as the hub and clients read and write them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cua/web/channel_stream.hpp"
#include "cua/web/messages.hpp"

namespace tavrin::cua::web {
namespace {

using nlohmann::ordered_json;

TEST(BrowserMessages, RepliesAndEventsReadAsTheirKinds) {
  EXPECT_EQ(read_response(ordered_json::parse(R"({"id":7})")), (Response{7, false, std::nullopt, std::nullopt}));
  EXPECT_EQ(read_response(ordered_json::parse(R"({"id":7,"ok":true,"value":"{\"title\":\"x\"}"})"))->value,
            R"({"title":"x"})");
  for (const char* bad : {R"([7,true,null,"e"])", R"({"id":7,"value":{}})", R"({"id":7,"value":3})", R"({"id":-1})", R"({"id":"7"})",
                          R"({"id":7,"error":false})"}) {
    EXPECT_FALSE(read_response(ordered_json::parse(bad))) << bad;
  }

  auto hello = read_event(ordered_json::parse(R"({"event":"hello"})"));
  ASSERT_TRUE(hello && std::holds_alternative<HelloEvent>(*hello));
  EXPECT_EQ(std::get<HelloEvent>(*hello).browser, "");
  auto status = read_event(ordered_json::parse(R"({"event":"status"})"));
  ASSERT_TRUE(status && std::holds_alternative<StatusEvent>(*status));
  auto dom = read_event(ordered_json::parse(R"({"event":"dom","payload":{"type":"ready"}})"));
  ASSERT_TRUE(dom && std::holds_alternative<DomEvent>(*dom));
  EXPECT_EQ(std::get<DomEvent>(*dom).url, "");
  EXPECT_FALSE(std::get<DomEvent>(*dom).selector || std::get<DomEvent>(*dom).value);
  for (const char* refused : {R"({"event":"dom"})", R"({"event":"dom","payload":{"url":"x"}})", R"({"event":"other"})",
                              R"({"state":"capturing"})"}) {
    EXPECT_FALSE(read_event(ordered_json::parse(refused))) << refused;
  }
}

// A DOM event's selector and consequence read as their own records do, in either form; an event whose
// selector or consequence does not read is dropped whole, not kept without it.
TEST(BrowserMessages, ADomEventsSelectorAndConsequenceMustRead) {
  auto dom = [](const char* payload) {
    return read_event(ordered_json::parse(std::string(R"({"event":"dom","payload":)") + payload + "}"));
  };
  for (const char* kept : {R"({"type":"click","selector":["#b"]})", R"({"type":"click","selector":{"css":"#b","x":1}})",
                           R"({"type":"consequence","consequence":[40,2]})",
                           R"({"type":"consequence","consequence":{"settleMs":40}})",
                           R"({"type":"click","selector":null,"consequence":null})"}) {
    EXPECT_TRUE(dom(kept)) << kept;
  }
  for (const char* refused : {R"({"type":"navigate","url":"https://a.test/","selector":{"tag":"a"}})",
                              R"({"type":"click","selector":{"css":"#b","nth":-1}})",
                              R"({"type":"click","selector":"#b"})",
                              R"({"type":"consequence","consequence":{"added":-1}})",
                              R"({"type":"consequence","consequence":"fast"})"}) {
    EXPECT_FALSE(dom(refused)) << refused;
  }
}

TEST(BrowserMessages, CommandsCarryTheirKeysInOrder) {
  EXPECT_EQ(build_command(3, std::nullopt, command::arm()).dump(), R"({"id":3,"cmd":"arm"})");
  EXPECT_EQ(build_command(4, 5000, command::call("readField", ordered_json::array())).dump(),
            R"({"id":4,"ttl_ms":5000,"cmd":"call","func":"readField","args":[]})");
  EXPECT_EQ(build_command(5, 20000, command::file_begin("a.PDF", "application/pdf", 1)).dump(),
            R"({"id":5,"ttl_ms":20000,"cmd":"file_begin","name":"a.PDF","mime":"application/pdf","chunks":1})");
  EXPECT_EQ(command::file_chunk(0, "AAAA").dump(), R"({"cmd":"file_chunk","seq":0,"b64":"AAAA"})");
}

TEST(BrowserMessages, HellosChooseThePeerKind) {
  struct Case {
    const char* hello;
    PeerKind kind;
  };
  const Case cases[] = {
      {R"({"role":"client","host":"tavrin-nmhost/0.2"})", PeerKind::local_driver},
      {R"({"host":"tavrin-nmhost"})", PeerKind::browser_relay},
      {R"({"origin":"chrome-extension://x/","host":"tavrin-nmhost/0.2"})", PeerKind::browser_relay},
      {R"({"host":"tavrin-nmhos"})", PeerKind::polling_peer},
      {R"({"role":"Client"})", PeerKind::polling_peer},
      {R"({})", PeerKind::polling_peer},
  };
  for (const Case& c : cases) {
    auto hello = read_hello_frame(ordered_json::parse(c.hello));
    ASSERT_TRUE(hello) << c.hello;
    EXPECT_EQ(classify_peer(*hello), c.kind) << c.hello;
  }
  EXPECT_FALSE(read_hello_frame(ordered_json::parse(R"({"host":5})")));
  EXPECT_EQ(client_hello().dump(), R"({"role":"client","host":"tavrin-client/0.1"})");
}

// What goes into a sealed frame is byte for byte the JSON library's compact dump, plain strings or not.
TEST(BrowserMessages, SealedTextIsTheCompactDump) {
  using nlohmann::ordered_json;
  const ordered_json cases[] = {
      ordered_json::parse(R"({"id":3,"ttl_ms":5000,"cmd":"file_chunk","index":0,"data":"QUJD+/=="})"),
      ordered_json::parse(R"({"b":[1,-2,3.5,1e300,true,false,null,{}],"a":{"nested":[[],"x"]},"":""})"),
      ordered_json{{"quote", "say \"hi\"\\"}, {"controls", "tab\tline\n\u0001\u007f"}, {"utf8", "héllo wörld ✓"}},
      ordered_json(std::string(300000, 'z')),
      ordered_json(42),
  };
  for (const ordered_json& value : cases) {
    EXPECT_EQ(compact_json_text(value), value.dump()) << value.dump().substr(0, 80);
    EXPECT_EQ(compact_json_size(value), value.dump().size()) << value.dump().substr(0, 80);
  }
  // Texts are checked eight bytes at a time: every character that needs escaping, at every place of a word
  // and in the tail after the last whole word, must still reach the escaper; bytes just inside the
  // printable range must not.
  for (const char odd : {'"', '\\', '\x1f', '\x7f', '\x00', '\n'}) {
    for (std::size_t at = 0; at < 19; ++at) {
      std::string text(19, 'a');
      text[at] = odd;
      const ordered_json value(text);
      EXPECT_EQ(compact_json_text(value), value.dump()) << int(odd) << " at " << at;
    }
  }
  const ordered_json edges(std::string(" !#[]~ !#[]~ !#[]~"));
  EXPECT_EQ(compact_json_text(edges), edges.dump());
  EXPECT_THROW((void)compact_json_text(ordered_json{{"bad", "\xff"}}), nlohmann::ordered_json::exception);
}

}  // namespace
}  // namespace tavrin::cua::web
