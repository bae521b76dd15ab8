/*
 * Routes the log events of named targets to one console writer. A process-wide registry hands out
 * a spdlog logger per target, with its level worked out by LogFilter, and these loggers share a
 * SwitchSink that escapes messages before passing them to the current console sink. Loggers may be
 * used before install_logging, which swaps the inner sink and resets the levels of those already
 * handed out, so callers can keep their pointers. The registry lock may be held while the sink
 * lock is taken, not the other way round.
 */
#include "core/logging.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

#include "core/text.h"

namespace corvane {
namespace {

namespace level = spdlog::level;

// A word outside this table, such as critical, is no level; standing alone in filter text, it is
// then read by LogFilter::parse as a target.
std::optional<level::level_enum> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, level::level_enum> kNames[] = {
      {"trace", level::trace}, {"debug", level::debug}, {"info", level::info},
      {"warn", level::warn},   {"error", level::err},   {"off", level::off},
  };
  for (const auto& [name, value] : kNames)
    if (equals_ignore_ascii_case(text, name)) return value;
  return std::nullopt;
}

bool is_target_char(char c) {
  return is_ascii_alnum(c) || c == '_' || c == ':' || c == '-' || c == '.' || c == '/';
}

bool is_target(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_target_char);
}

// Far above any message of ours; a bound on what quoted outside text can add to one line.
constexpr std::size_t kLogMessageMaxBytes = 64 * 1024;

// A byte that log_escape would write otherwise: controls, the backslash, and every byte of a
// multi-byte sequence (which it checks and passes on when valid).
bool needs_escape(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F || byte == '\\' || byte >= 0x80;
}

// The Z is literal text, so the formatter must be given UTC time. %^ and %$ bound the coloured
// part, the level, which is padded to seven characters, the length of "warning".
constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%fZ %^%-7l%$ %n: %v";

// All loggers write through this one sink, so installing the console writer later reaches
// loggers made before it.
class SwitchSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    // Messages quote outside text (answers of services, names and errors of servers): each
    // event stays one line, whatever that text holds. Most lines are plain ASCII and are
    // written as they are, without a copy.
    const std::string_view text(msg.payload.data(), msg.payload.size());
    if (text.size() <= kLogMessageMaxBytes && std::none_of(text.begin(), text.end(), needs_escape)) {
      std::lock_guard lock(mu_);
      inner_->log(msg);
      return;
    }
    // Escaping is done before the lock is taken, so that a long message does not hold up other
    // threads.
    const std::string safe = log_escape(text, kLogMessageMaxBytes);
    spdlog::details::log_msg line = msg;
    // payload is only a view, so safe must live until inner_->log returns.
    line.payload = spdlog::string_view_t(safe.data(), safe.size());
    std::lock_guard lock(mu_);
    inner_->log(line);
  }
  void flush() override {
    std::lock_guard lock(mu_);
    inner_->flush();
  }
  // Pattern and formatter changes made through spdlog are ignored, which keeps the layout set by
  // make_console_sink.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
  void replace(std::shared_ptr<spdlog::sinks::sink> inner) {
    std::lock_guard lock(mu_);
    inner_ = std::move(inner);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<spdlog::sinks::sink> inner_ = make_console_sink(stdout, false);
};

struct Registry {
  std::mutex mu;
  bool installed = false;
  LogFilter filter = LogFilter::default_filter();
  std::shared_ptr<SwitchSink> sink = std::make_shared<SwitchSink>();
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

  // Reads filter, so callers hold mu. The new logger is not stored here; that is left to the
  // caller. Flushing from warn upwards gets serious events out promptly.
  std::shared_ptr<spdlog::logger> make(std::string_view target) {
    auto logger = std::make_shared<spdlog::logger>(std::string(target), sink);
    logger->set_level(filter.level_for(target));
    logger->flush_on(level::warn);
    return logger;
  }
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers are used until exit
  return *r;
}

}  // namespace

Result<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter f;
  for (std::string_view raw : split(text, ",")) {
    std::string_view part = trim(raw);
    // Empty parts are skipped, so a trailing or doubled comma is no error.
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      // Levels are tried first, so a bare "info" sets the global level, and the last such
      // directive wins. A target of that name needs the form "info=debug".
      if (auto l = parse_level(part)) {
        f.global_ = *l;
      } else if (is_target(part)) {
        f.directives_.push_back({std::string(part), level::trace});
      } else {
        return Error::plain(fmt::format("invalid log directive `{}`", part));
      }
      continue;
    }
    std::string_view target = trim(part.substr(0, eq));
    auto l = parse_level(trim(part.substr(eq + 1)));
    if (!is_target(target) || !l)
      return Error::plain(fmt::format("invalid log directive `{}`", part));
    f.directives_.push_back({std::string(target), *l});
  }
  return f;
}

// kDefaultLogFilter must stay parseable: the registry is built with this filter and from_variable
// falls back on it.
LogFilter LogFilter::default_filter() { return parse(kDefaultLogFilter).value(); }

LogFilter LogFilter::from_variable(const char* value) {
  // Blank text is caught here because parse would accept it and return a filter with everything
  // off. Further down, one bad directive discards the whole text, not just that part.
  if (!value || is_blank(value)) return default_filter();
  auto parsed = parse(value);
  return parsed ? std::move(*parsed) : default_filter();
}

// Matching is by plain prefix, not by path segment: the directive "device" also covers a target
// "devices". With the default filter, "corvane::acp::connection" gets info and "corvane::app" gets
// warn. The >= lets a later directive replace an equally long one.
level::level_enum LogFilter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_)
    if (target.starts_with(d.target) && (!best || d.target.size() >= best->target.size()))
      best = &d;
  return best ? best->level : global_;
}

bool LogFilter::enabled(std::string_view target, level::level_enum l) const {
  auto min = level_for(target);
  // off is the highest level value, so without the last test an event at off would pass every
  // threshold.
  return min != level::off && l >= min && l != level::off;
}

bool log_colour_enabled(const char* no_color_value) {
  return !no_color_value || *no_color_value == '\0';
}

std::shared_ptr<spdlog::sinks::sink> make_console_sink(std::FILE* out, bool colour) {
  // Colour is forced on or off, without spdlog's check for a terminal, so escapes also reach a
  // pipe or file when colour is true.
  auto sink = std::make_shared<spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>>(
      out, colour ? spdlog::color_mode::always : spdlog::color_mode::never);
  sink->set_formatter(
      std::make_unique<spdlog::pattern_formatter>(kPattern, spdlog::pattern_time_type::utc));
  return sink;
}

bool install_logging(LogFilter filter, bool colour) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (r.installed) return false;
  r.installed = true;
  // The filter must be stored before the loop and before make, since both take levels from it.
  r.filter = std::move(filter);
  r.sink->replace(make_console_sink(stdout, colour));
  for (auto& [name, logger] : r.loggers) logger->set_level(r.filter.level_for(name));
  if (!r.loggers.count(kDefaultLoggerName))
    r.loggers.emplace(kDefaultLoggerName, r.make(kDefaultLoggerName));
  spdlog::set_default_logger(r.loggers.at(kDefaultLoggerName));
  return true;
}

bool install_logging_from_environment(const std::optional<std::string>& filter_text) {
  return install_logging(LogFilter::from_variable(filter_text ? filter_text->c_str() : nullptr),
                         log_colour_enabled(std::getenv("NO_COLOR")));
}

std::shared_ptr<spdlog::logger> log_target(std::string_view target) {
  Registry& r = registry();
  // Held across lookup, creation and insertion, so that two threads asking for a new target get
  // the same logger.
  std::lock_guard lock(r.mu);
  auto it = r.loggers.find(target);
  if (it != r.loggers.end()) return it->second;
  auto logger = r.make(target);
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

// Builds the output piece by piece, where a piece is one whole character or escape, so the cut can
// never split either.
std::string log_escape(std::string_view text, std::size_t max_bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(std::min(text.size(), max_bytes) + 16);
  std::size_t i = 0;
  while (i < text.size()) {
    std::string piece;
    std::size_t next = i + 1;
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\\') {
      piece = "\\\\";
    } else if (byte == '\n') {
      piece = "\\n";
    } else if (byte == '\r') {
      piece = "\\r";
    } else if (byte == '\t') {
      piece = "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      piece = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]};
    } else if (byte < 0x80) {
      piece.assign(1, static_cast<char>(byte));
    } else {
      const Utf8Scalar u = decode_utf8(text, i);
      if (!u.valid) {
        // next stays at i + 1, so an invalid sequence is escaped one byte at a time, whatever
        // length the decoder reports.
        piece = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]};
      } else {
        next = i + u.length;
        if ((u.cp >= 0x80 && u.cp <= 0x9F) || u.cp == 0x2028 || u.cp == 0x2029) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%04X}", static_cast<unsigned>(u.cp));
          piece = buf;
        } else {
          piece.assign(text.substr(i, u.length));
        }
      }
    }
    // The marker is added on top of max_bytes, so the result can be longer than the limit. With a
    // limit of 3, "ab" and a line feed give "ab…(+1 bytes)", as the two-character escape no longer
    // fits.
    if (out.size() + piece.size() > max_bytes) {
      out += "…(+" + std::to_string(text.size() - i) + " bytes)";
      return out;
    }
    out += piece;
    i = next;
  }
  return out;
}

// An interval starts at the line that was written, not on a fixed grid. With an interval of 10 s,
// a line at 0 s is written, those at 3 s and 5 s are counted, and one at 12 s is written with
// left_out 2 and starts the next interval.
RepeatedLines::Admission RepeatedLines::admit(std::string_view kind, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = kinds_.find(kind);
  // Once the table is full, new kinds share "other", which may itself be added as one entry beyond
  // max_kinds_. Kinds are never removed, so this bounds the memory.
  if (it == kinds_.end() && kinds_.size() >= max_kinds_) it = kinds_.find(std::string_view("other"));
  if (it == kinds_.end()) {
    kinds_.emplace(std::string(kinds_.size() < max_kinds_ ? kind : std::string_view("other")), Window{now, 0});
    return {true, 0};
  }
  Window& w = it->second;
  if (now - w.started < interval_) {
    ++w.left_out;
    return {};
  }
  Admission a{true, w.left_out};
  w = Window{now, 0};
  return a;
}

std::vector<RepeatedLines::Due> RepeatedLines::take_due(Clock::time_point now) {
  std::lock_guard lock(mu_);
  std::vector<Due> due;
  for (auto& [kind, w] : kinds_) {
    if (w.left_out == 0 || now - w.started < interval_) continue;
    due.push_back({kind, w.left_out});
    // Only the count is cleared. The start time stays, so the next line of this kind is written at
    // once, with nothing left to report.
    w.left_out = 0;
  }
  return due;
}

}  // namespace corvane
