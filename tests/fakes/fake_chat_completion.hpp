// What an OpenAI-compatible provider on loopback answers to POST /v1/chat/completions: one assistant
// message, as a chat.completion object or, when the request asked for a stream, as one chunk and [DONE].
//
//   server.on("POST", "/v1/chat/completions", [](const RecordedRequest& request) {
//     return chat_completion_reply(request, "[]");
//   });
#pragma once

#include <string>

#include "fakes/fake_http_server.hpp"

namespace tavrin::test {

FakeReply chat_completion_reply(const RecordedRequest& request, const std::string& content);

}  // namespace tavrin::test
