// The Gmail, Calendar and Drive endpoints the named Google operations call, on a loopback Google server
// (FakeGoogle's): a small mailbox (list, get in the metadata and full formats, send, the profile), two
// calendars with their events and event insert, and Drive's upload endpoint. Answers are built from the
// requests, so a test reads what was sent from the server's recorded requests.
//
//   FakeGoogle google;
//   serve_fake_mailbox(google.server(), {{.id = "m1", .from = "Ann <ann@example.com>", .subject = "Plans"}});
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_http_server.hpp"

namespace tavrin::test {

struct FakeMailMessage {
  std::string id{};
  std::string thread_id = "t-" + id;
  std::string from{};
  std::string to = "alice@example.com";
  std::string subject{};
  std::string date = "Tue, 4 Mar 2025 10:00:00 +0000";
  std::string snippet = subject;
  std::string body = subject + "\r\n";
  // Written into the resource only when set.
  std::string internal_date{};
  std::vector<std::string> labels{};
};

// users.messages list (every message, whatever the query), get, send ({"id": "sent-<n>", ...}) and
// users.getProfile (`own_address`).
void serve_fake_mailbox(FakeHttpServer& server, std::vector<FakeMailMessage> messages,
                        std::string own_address = "alice@example.com");
// calendarList list ("primary" and "team"), events list (one event each) and insert (the body echoed
// with an id).
void serve_fake_calendar(FakeHttpServer& server);
// Gmail's batch endpoint over `messages` (full resources by id): one multipart/mixed answer whose parts
// come in reverse order, each named by its Content-ID; an id in `statuses` answers that status with a
// Google error body instead, an id in `missing` gets no part.
struct FakeGmailBatch {
  std::vector<std::pair<std::string, int>> statuses{};
  std::vector<std::string> missing{};
  // While set and true, every batch answer waits (without holding up the server's other requests).
  std::shared_ptr<std::atomic<bool>> hold{};
};
void serve_fake_gmail_batch(FakeHttpServer& server, std::vector<FakeMailMessage> messages, FakeGmailBatch script = {});
// files.create's upload endpoint: {"id": "F1", "name": <metadata name>, "mimeType": <the file part's type>}.
void serve_fake_drive(FakeHttpServer& server);

}  // namespace tavrin::test
