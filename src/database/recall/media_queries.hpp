// The timeline's reads that lead to capture files and app names: the app list of the search palette, a
// frame's screenshot path (borrowed from an identical frame when it has none), and the audio chunks near
// a moment, in a range or by file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace tavrin::database {
class Connection;
}

namespace tavrin::database::recall {

// A chunk's timestamp is the moment its audio ends; the readers look 32 s around a moment.
inline constexpr double kAudioChunkWindowDays = 32.0 / 86400.0;

// Absent 100, 0 → 1, at most 500.
std::uint32_t app_list_limit(std::optional<std::uint64_t> limit);
// Distinct non-empty app names, the most recently captured first.
[[nodiscard]] Result<std::vector<std::string>> query_recent_apps(Connection& conn, std::uint32_t limit);
// The frame's own snapshot path, else the newest one of a frame with the same content hash; none when
// there is no such frame or path.
[[nodiscard]] Result<std::optional<std::string>> frame_snapshot_path(Connection& conn, std::int64_t frame_id);

struct AudioChunkRef {
  std::string file_path;
  std::string timestamp;
};
// At most 8 chunks within the window of `moment`: those ending at or after it first, each group nearest first.
[[nodiscard]] Result<std::vector<AudioChunkRef>> query_nearest_audio_chunks(Connection& conn, const std::string& moment,
                                                                           double window_days = kAudioChunkWindowDays);
// Chunks ending in [start, end + slack], oldest first.
[[nodiscard]] Result<std::vector<AudioChunkRef>> query_audio_chunks_in_range(Connection& conn, const std::string& start,
                                                                            const std::string& end,
                                                                            double slack_days = kAudioChunkWindowDays);
// The newest row naming the file, if any.
[[nodiscard]] Result<std::optional<std::int64_t>> query_audio_chunk_id_by_path(Connection& conn,
                                                                              const std::string& file_path);

}  // namespace tavrin::database::recall
