// Settings documents a user or another program may have edited, each read by its own reader; the first
// byte picks which: the attachment policy, the speech recognition settings, the routing strategies file,
// the timeline recap settings, an IPC key as handed over in hex, and an analytics capture context. Each
// refuses what it cannot read and never fails its caller any other way.
#include "chat/attachment_policy.hpp"
#include "core/wire/sealed_envelope.hpp"
#include "database/app/analytics_outbox.hpp"
#include "fuzz/fuzz_target.hpp"
#include "memory/vault/jobs/recap.hpp"
#include "models/asr/config.hpp"
#include "models/routing/strategy.hpp"

TAVRIN_FUZZ_TARGET(config_files) {
  if (size == 0) return 0;
  const std::string_view text = tavrin::fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0: (void)tavrin::chat::parse_attachment_policy(text); break;
    case 1: (void)tavrin::models::asr::parse_asr_config(text); break;
    case 2: (void)tavrin::models::routing::parse_strategies_file(text); break;
    case 3: (void)tavrin::memory::vault::jobs::parse_timeline_recap_config(text); break;
    case 4: (void)tavrin::parse_ipc_key(text); break;
    default: (void)tavrin::database::app::parse_capture_context(text); break;
  }
  return 0;
}
