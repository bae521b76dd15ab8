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

bool ReplayBuffer::push(std::string_view chunk) {
  if (chunk.empty() || capacity_ == 0) return false;
  std::lock_guard lock(mu_);
  while (chunks_.size() >= capacity_) chunks_.pop_front();
  chunks_.emplace_back(chunk);
  return true;
}

std::string ReplayBuffer::joined() const {
  std::deque<std::string> copy;
  {
    std::lock_guard lock(mu_);
    copy = chunks_;
  }
  std::size_t total = 0;
  for (const auto& c : copy) total += c.size();
  std::string out;
  out.reserve(total);
  for (const auto& c : copy) out += c;
  return out;
}

std::size_t ReplayBuffer::size() const {
  std::lock_guard lock(mu_);
  return chunks_.size();
}

}  // namespace corvane::services::terminal
