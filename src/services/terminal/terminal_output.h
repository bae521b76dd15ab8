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

// The length of `text` (valid UTF-8) in UTF-16 code units: what the page counts of the output
// it was sent, and so the unit in which it acknowledges it.
std::size_t terminal_text_units(std::string_view text);

// What `text` costs inside a JSON string of the window's frames: one byte for most bytes, two
// for '"', '\\' and the short escapes (\b \t \n \f \r), six for another control character
// ("\u0001"). Output that looks binary costs up to six times its size.
std::size_t terminal_frame_bytes(std::string_view text);

// The last non-empty chunks of a terminal's output, oldest first: at most `capacity` chunks,
// and at most `max_frame_bytes` of them as they are written into the window's frame
// (terminal_frame_bytes), so that a replay is about the view's own scrollback, however the
// output looked. When the bytes are over, the oldest chunks go and the oldest kept one loses
// its front, cut where the text can be read from: after a line end in it, else before an
// escape sequence, else at a character.
class ReplayBuffer {
 public:
  static constexpr std::size_t kDefaultCapacity = 10000;
  // xterm keeps 5,000 lines of scrollback; that many lines of 200 characters.
  static constexpr std::size_t kDefaultFrameBytes = std::size_t{1} << 20;

  explicit ReplayBuffer(std::size_t capacity = kDefaultCapacity,
                        std::size_t max_frame_bytes = kDefaultFrameBytes)
      : capacity_(capacity), max_frame_bytes_(max_frame_bytes) {}

  // Keeps a copy of `chunk` (an empty chunk is not kept), dropping the oldest when full.
  // False when nothing was kept.
  bool push(std::string_view chunk);
  // Every kept chunk, oldest first, with nothing between them.
  std::string joined() const;
  std::size_t size() const;
  // The kept chunks' cost in the window's frame (terminal_frame_bytes).
  std::size_t frame_bytes() const;

 private:
  struct Chunk {
    std::string text;
    std::size_t frame_bytes;
  };
  void trim_front();

  const std::size_t capacity_;
  const std::size_t max_frame_bytes_;
  mutable std::mutex mu_;
  std::deque<Chunk> chunks_;
  std::size_t frame_bytes_ = 0;
};

}  // namespace corvane::services::terminal
