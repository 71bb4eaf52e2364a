// The computer-use broker's two readers of what another process wrote: a request line an agent process
// sends, and the discovery file broker.json its callers read. The same bytes go to both. A request it
// takes has its three texts and its arguments as the line gave them; a config it takes names a live
// process and fits its fields' types; anything else is refused with a text that says why.
#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "cua/broker_client.hpp"
#include "cua/broker_request.hpp"
#include "fuzz/fuzz_target.hpp"
#include "fuzz/scratch_folder.hpp"

namespace cua = tavrin::cua;

TAVRIN_FUZZ_TARGET(broker_request) {
  const std::string_view text = tavrin::fuzz::as_text(data, size);
  if (auto request = cua::parse_broker_request(text)) {
    auto line = tavrin::parse_json_strict(text);
    FUZZ_CHECK(line && line->is_object());
    FUZZ_CHECK((*line)["token"] == request->token && (*line)["session_id"] == request->session_id);
    FUZZ_CHECK((*line)["tool_name"] == request->tool_name && (*line)["arguments"] == request->arguments);
  } else {
    FUZZ_CHECK(!request.error().what().empty());
  }

  static const tavrin::fuzz::ScratchFolder scratch("broker-request");
  const auto file = scratch.path() / "broker.json";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  if (auto config = cua::load_broker_config_at(file)) {
    FUZZ_CHECK(config->pid != 0);
  } else {
    FUZZ_CHECK(!config.error().what().empty());
  }
  return 0;
}
