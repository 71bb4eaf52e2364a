// The time budgets of the web reading tools, one record so that tests can shorten them.
#pragma once

#include <chrono>

namespace tavrin::web {

struct WebFetchTimings {
  std::chrono::milliseconds page_deadline = std::chrono::seconds(30);     // a whole page fetch, all hops
  std::chrono::milliseconds hop_timeout = std::chrono::seconds(30);       // one hop: connect, headers, body
  std::chrono::milliseconds artifact_timeout = std::chrono::seconds(15);  // one artifact GET, body included
};

}  // namespace tavrin::web
