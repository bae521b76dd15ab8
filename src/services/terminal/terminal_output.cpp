#include "services/terminal/terminal_output.h"

#include "core/text.h"

namespace corvane::services::terminal {
namespace {

// A lead byte that more bytes could still turn into a character.
bool starts_multibyte(unsigned char c) { return c >= 0xC2 && c <= 0xF4; }

}  // namespace

std::string decode_terminal_output(std::string& pending, std::string_view bytes, bool final) {
  pending.append(bytes);
  std::size_t end = pending.size();
  if (!final) {
    std::size_t i = 0;
    while (i < pending.size()) {
      const Utf8Scalar ch = decode_utf8(pending, i);
      if (!ch.valid && i + ch.length == pending.size() &&
          starts_multibyte(static_cast<unsigned char>(pending[i]))) {
        end = i;  // cut off by the end of the read, not wrong: wait for the rest
        break;
      }
      i += ch.length;
    }
  }
  std::string text = from_utf8_lossy(std::string_view(pending).substr(0, end));
  pending.erase(0, end);
  return text;
}

std::size_t terminal_text_units(std::string_view text) {
  std::size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++units;  // a character starts here
    if (c >= 0xF0) ++units;           // beyond the BMP: a surrogate pair
  }
  return units;
}

namespace {

std::size_t frame_cost(unsigned char c) {
  switch (c) {
    case '"': case '\\': case '\b': case '\t': case '\n': case '\f': case '\r':
      return 2;
    default:
      return c < 0x20 ? 6 : 1;
  }
}

// Where the text from `from` on can be read without what came before: after the first line
// end at or after `from`, else at the first escape, else at the first character start.
std::size_t readable_start(std::string_view text, std::size_t from) {
  if (auto nl = text.find('\n', from); nl != std::string_view::npos) return nl + 1;
  if (auto esc = text.find('\x1b', from); esc != std::string_view::npos) return esc;
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  return from;
}

}  // namespace

std::size_t terminal_frame_bytes(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += frame_cost(c);
  return n;
}

bool ReplayBuffer::push(std::string_view chunk) {
  if (chunk.empty() || capacity_ == 0) return false;
  std::lock_guard lock(mu_);
  while (chunks_.size() >= capacity_) {
    frame_bytes_ -= chunks_.front().frame_bytes;
    chunks_.pop_front();
  }
  const std::size_t cost = terminal_frame_bytes(chunk);
  chunks_.push_back({std::string(chunk), cost});
  frame_bytes_ += cost;
  trim_front();
  return true;
}

void ReplayBuffer::trim_front() {
  while (frame_bytes_ > max_frame_bytes_ && !chunks_.empty()) {
    Chunk& front = chunks_.front();
    const std::size_t over = frame_bytes_ - max_frame_bytes_;
    if (over >= front.frame_bytes) {
      frame_bytes_ -= front.frame_bytes;
      chunks_.pop_front();
      continue;
    }
    // Cut past the first `over` bytes of cost, then on to a place the view can start from.
    std::size_t cut = 0, cost = 0;
    while (cut < front.text.size() && cost < over) cost += frame_cost(static_cast<unsigned char>(front.text[cut++]));
    cut = readable_start(front.text, cut);
    const std::size_t dropped = terminal_frame_bytes(std::string_view(front.text).substr(0, cut));
    front.text.erase(0, cut);
    front.frame_bytes -= dropped;
    frame_bytes_ -= dropped;
    if (front.text.empty()) chunks_.pop_front();
  }
}

std::string ReplayBuffer::joined() const {
  std::lock_guard lock(mu_);
  std::string out;
  std::size_t total = 0;
  for (const auto& c : chunks_) total += c.text.size();
  out.reserve(total);
  for (const auto& c : chunks_) out += c.text;
  return out;
}

std::size_t ReplayBuffer::size() const {
  std::lock_guard lock(mu_);
  return chunks_.size();
}

std::size_t ReplayBuffer::frame_bytes() const {
  std::lock_guard lock(mu_);
  return frame_bytes_;
}

}  // namespace corvane::services::terminal
