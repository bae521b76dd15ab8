// The pending native file drop: the files the user dragged from the desktop onto the main
// window, waiting for the window to read them. At most one drop is pending; a new one replaces
// it. A drop is taken once, by its id, within kDropLifetime of its registration (exactly the
// lifetime still counts); taking it removes it, so a second read of the same id is refused
// even when the first read failed.
//
// Thread-safe: one blocking lock held only for a registration or a take.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {
struct EventSink;
}

namespace corvane::services::project_files {

inline constexpr std::chrono::seconds kDropLifetime{30};
inline constexpr std::string_view kNativeDropEvent = "lumidex://native-file-drop";
inline constexpr std::string_view kDropExpired = "拖入已失效，请重新拖入";
inline constexpr std::string_view kDropUnreadable = "无法读取拖入文件";

class NativeFileDrops {
 public:
  using Clock = std::chrono::steady_clock;

  // Registers the drop of `paths` (in the order the system delivered them) and returns its id,
  // the text of a random UUID.
  std::string register_drop(std::vector<std::string> paths, Clock::time_point now = Clock::now());
  // The paths of the pending drop when its id is `id` byte for byte and it is not older than
  // kDropLifetime; it is then no longer pending. Otherwise nothing changes.
  std::optional<std::vector<std::string>> take(std::string_view id,
                                               Clock::time_point now = Clock::now());

 private:
  struct Drop {
    std::string id;
    std::vector<std::string> paths;
    Clock::time_point registered;
  };
  std::mutex mu_;
  std::optional<Drop> pending_;
};

// A drop of `paths` onto the main window at (x, y), physical pixels from the top-left corner
// of the web content: registers it in `drops` and announces it on kNativeDropEvent as
// {id, position {x, y}, physical true}, keys in this order. Gives the drop id. A failure to
// emit is not reported; the page then simply never reads the drop.
std::string announce_native_drop(NativeFileDrops& drops, EventSink& events,
                                 std::vector<std::string> paths, double x, double y);

}  // namespace corvane::services::project_files
