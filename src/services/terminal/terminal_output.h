// What a terminal's reader does with the bytes it reads: decoding them into whole UTF-8 text
// across reads, and the bounded buffer of output chunks that a terminal view replays.
//
// Thread safety: decode_terminal_output is pure. ReplayBuffer is thread-safe.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace corvane::services::terminal {

// Appends `bytes` to `pending` and takes from its front the longest part that can be decoded
// now: an invalid sequence is decoded as U+FFFD (one per maximal subpart), while the first one
// to three bytes of a character cut off by the end of the read wait in `pending` for the next
// read. With `final` everything is decoded, an incomplete character included.
std::string decode_terminal_output(std::string& pending, std::string_view bytes, bool final);

// The last `capacity` non-empty chunks of a terminal's output, oldest first.
class ReplayBuffer {
 public:
  static constexpr std::size_t kDefaultCapacity = 10000;

  explicit ReplayBuffer(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // Keeps a copy of `chunk` (an empty chunk is not kept), dropping the oldest when full.
  // False when nothing was kept.
  bool push(std::string_view chunk);
  // Every kept chunk, oldest first, with nothing between them.
  std::string joined() const;
  std::size_t size() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<std::string> chunks_;
};

}  // namespace corvane::services::terminal
