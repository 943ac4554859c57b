// Pieces of the local steps that stand on their own: the media facts sent with an uploaded
// artifact, the composition's disk-space rule and final-file check, and the clip downloads
// three at a time.
#pragma once

#include "common/json.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <functional>

namespace dubloom::bridge {

// What the service is told of an uploaded file: its media info record, and for the vocals
// their speech activity intervals.
Json artifact_facts(const std::filesystem::path& path, const std::string& artifact);

inline constexpr std::uintmax_t LEAST_FREE_SPACE = 104857600;  // 100 MiB
inline constexpr std::uintmax_t SPACE_PER_SECOND = 1048576;    // 1 MiB per second of source
inline constexpr unsigned CLIP_DOWNLOADS = 3;                  // clips fetched at once

// Whether a volume with this much space available may hold the composition of a source of
// this many seconds: max(100 MiB, duration × 1 MiB).
bool enough_space(std::uintmax_t available, double duration);

// Whether a finished video of this duration passes for one of the expected duration: at
// most max(1, expected × 0.02) seconds apart.
bool duration_accepted(double actual, double expected);

// Runs fetch(0 … count-1) on up to `workers` threads, in list order of starting, and calls
// done(i) on the calling thread for each result in list order as soon as it and all before
// it are in. The first failure in list order ends it: no fetch begins once a failure has
// been seen, the fetches under way finish, and then that failure is rethrown. stop (checked
// before each fetch begins) ends it the same way; done may throw to end it too.
void fetch_in_order(std::size_t count, unsigned workers, const std::function<void(std::size_t)>& fetch,
                    const std::function<void(std::size_t)>& done, const std::atomic<bool>* stop = nullptr);

}  // namespace dubloom::bridge
