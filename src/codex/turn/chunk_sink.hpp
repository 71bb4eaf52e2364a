// Where an agent run pushes its streamed interface output.
#pragma once

#include <string>

#include "codex/turn/items.hpp"

namespace tavrin::codex::turn {

class RunChunkSink {
 public:
  virtual ~RunChunkSink() = default;
  // One chunk, in stream order.
  virtual void push_chunk(UiChunk chunk) = 0;
  // Once the runtime accepted the turn.
  virtual void turn_started(std::string turn_id) = 0;
};

}  // namespace tavrin::codex::turn
