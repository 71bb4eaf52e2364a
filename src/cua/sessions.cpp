#include "cua/sessions.hpp"

#include <cstdio>

namespace tavrin::cua {

void run_recording_session(std::optional<std::string> /*name*/, std::string /*context*/) {
  std::fputs("[cua] workflow recording is not available in this build yet\n", stderr);
}

void run_replay_session(std::string /*workflow*/, std::string /*context*/, bool /*away*/) {
  std::fputs("[cua] workflow replay is not available in this build yet\n", stderr);
}

}  // namespace tavrin::cua
