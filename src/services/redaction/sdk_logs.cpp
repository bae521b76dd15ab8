/*
 * Turns captured standard-error text into redacted excerpts of the debug files it names.
 * sanitize_sdk_logs first parses the lines as JSON to learn which connections failed and which
 * file names belong to them, then collects the paths that follow the marker text, orders them and
 * caps their number. An accepted path goes through read_tail, and its lines through
 * redact_diagnostic_line, which returns a redacted line or drops it. Lines are views into decoded
 * strings, so those strings have to outlive them. The one piece of shared state is the marker
 * table, built on first use and only read afterwards.
 */
#include "services/redaction/sdk_logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
#include <tuple>
#include <vector>

#include "core/json_write.h"
#include "core/text.h"
#include "core/time_util.h"
#include "core/uuid.h"
#include "platform/unique_fd.h"
#include "services/redaction/redactor.h"

namespace corvane::services {
namespace {

using nlohmann::json;

constexpr std::string_view kSdkMarker = "SDK debug logs:";
constexpr std::string_view kHeader =
    "Sanitized SDK diagnostic excerpts; credentials and unrelated payloads omitted. Original "
    "diagnostic times, request IDs, HTTP statuses and error context are retained. Connection "
    "association requires an explicit sdk_debug_log reference.\n";

// Entries must be lower case in their ASCII letters, because holds_marker lowers the line but not
// the marker. They must also be non-empty, since its first byte picks the bucket; an array size
// larger than the list would add empty entries.
constexpr std::array<std::string_view, 54> kMarkers = {
    "error", "failed", "failure", "http", "timeout", "timed out", "retry", "warn", "request_id",
    "requestid", "session_id", "sessionid", "run_id", "runid", "turn_id", "turnid", "call_id",
    "callid", "instance_id", "instanceid", "operation_id", "operationid", "leg_id", "legid",
    "permission", "sdk debug logs:", "acp session start", "phase", "stage", "elapsed",
    "duration", "segfault", "segmentation fault", "no conversation found", "quota", "限额",
    "etimedout", "enoent", "eacces", "eperm", "econn", "not found", "no such", "denied",
    "invalid", "exception", "cannot", "unable", "unavailable", "exit code", "missing",
    "rejected", " at ", "caused by:"};

// Split at '\n'; a '\r' before it is dropped; a final '\n' starts no empty line.
std::vector<std::string_view> log_lines(std::string_view text) {
  // The views point into `text`, which the caller keeps alive. A '\r' goes only when a '\n'
  // follows it: "a\r\nb\r" gives "a" and "b\r".
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t e = text.find('\n', pos);
    std::string_view line = text.substr(pos, e == std::string_view::npos ? std::string_view::npos : e - pos);
    if (!line.empty() && line.back() == '\r' && e != std::string_view::npos) line.remove_suffix(1);
    out.push_back(line);
    if (e == std::string_view::npos) break;
    pos = e + 1;
  }
  return out;
}

// The last component of a path ('/' and '\' separate; trailing separators ignored).
std::optional<std::string> last_component(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  const std::size_t s = path.find_last_of("/\\");
  std::string_view name = s == std::string_view::npos ? path : path.substr(s + 1);
  // Dot names and invalid UTF-8 give nothing, so a caller that gets a name can put it in its
  // output as a plain file name.
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return std::nullopt;
  return std::string(name);
}

// Cuts the last component off and takes the last one of what remains: "/x/debug/sdk-1.txt" leaves
// "/x/debug", which gives "debug". For "/a" the remainder is empty, so there is no parent.
std::optional<std::string> parent_component(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  const std::size_t s = path.find_last_of("/\\");
  if (s == std::string_view::npos) return std::nullopt;
  return last_component(path.substr(0, s));
}

using Identity = std::tuple<std::string, std::uint64_t, std::uint64_t>;

// The key that joins a failure record to a log-file record: run_id together with the instance and
// generation in its context. The JSON library stores parsed non-negative integers as unsigned, so
// a negative or fractional number gives no identity.
std::optional<Identity> connection_identity(const json& record) {
  if (!record.is_object()) return std::nullopt;
  auto run = record.find("run_id");
  auto ctx = record.find("context");
  if (run == record.end() || !run->is_string() || ctx == record.end() || !ctx->is_object())
    return std::nullopt;
  auto inst = ctx->find("instance");
  auto gen = ctx->find("generation");
  if (inst == ctx->end() || gen == ctx->end() || !inst->is_number_unsigned() || !gen->is_number_unsigned())
    return std::nullopt;
  return Identity{run->get<std::string>(), inst->get<std::uint64_t>(), gen->get<std::uint64_t>()};
}

// The pointer refers into `record` and lasts only as long as that value stays in place. A record
// that is not an object has no "fields" to find, so it gives null as well.
const json* field(const json& record, const char* name) {
  auto f = record.find("fields");
  if (f == record.end() || !f->is_object()) return nullptr;
  auto v = f->find(name);
  return v == f->end() ? nullptr : &*v;
}

// `size` is the whole file's length when it was opened, while `bytes` holds at most the tail;
// comparing `size` with the cap is how the caller tells that the start was left out.
struct FileRead {
  std::string status;  // "ok", "not_found", "error"
  std::string bytes;
  std::uint64_t size = 0;
};

FileRead read_tail(const std::string& path) {
  FileRead r;
  // Without O_NONBLOCK, opening a FIFO that has no writer would block here, before the file type
  // can be checked. O_NOFOLLOW covers the last path component only.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    r.status = errno == ENOENT ? "not_found" : "error";
    return r;
  }
  struct stat st {};
  // The type and size come from the open descriptor, not from the path, so they describe the same
  // file that is read below even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    r.status = "error";
    return r;
  }
  r.size = static_cast<std::uint64_t>(st.st_size);
  // A 3,000,000-byte file starts at 3,000,000 - 1,048,576 = 1,951,424; one no longer than the cap
  // starts at 0.
  const std::uint64_t start = r.size > kSdkLogTailBytes ? r.size - kSdkLogTailBytes : 0;
  r.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(r.size - start, kSdkLogTailBytes)));
  std::size_t got = 0;
  while (got < r.bytes.size()) {
    const ssize_t n = ::pread(fd.get(), r.bytes.data() + got, r.bytes.size() - got,
                              static_cast<off_t>(start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.status = "error";
      r.bytes.clear();
      return r;
    }
    // Zero bytes means the file became shorter after fstat. What was read so far is kept, and the
    // buffer is cut to that length below.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  r.bytes.resize(got);
  r.status = "ok";
  return r;
}

// Only the first blank-delimited word is tried as a timestamp. A line without one, such as the
// continuation of a stack trace, does not affect the coverage range.
std::optional<std::int64_t> line_timestamp_ms(std::string_view line) {
  line = trim_start(line);
  const std::size_t e = line.find_first_of(" \t");
  auto t = parse_rfc3339(line.substr(0, e));
  if (!t) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
}

std::string some_or_none(const std::optional<std::int64_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

}  // namespace

bool is_sdk_log_file_name(std::string_view name) {
  // The minimum of 8 is the prefix plus the suffix, 4 bytes each. It keeps the two from
  // overlapping and `name.size() - 8` from wrapping around.
  if (name.size() < 8 || name.substr(0, 4) != "sdk-" || name.substr(name.size() - 4) != ".txt")
    return false;
  return Uuid::parse(name.substr(4, name.size() - 8)).ok();
}

std::optional<std::string> sdk_debug_log_name(std::string_view line) {
  const std::size_t at = line.find(kSdkMarker);
  if (at == std::string_view::npos) return std::nullopt;
  auto name = last_component(trim(line.substr(at + kSdkMarker.size())));
  if (!name || !is_sdk_log_file_name(*name)) return std::nullopt;
  return name;
}

namespace {

// Whether `line`, ASCII letters lower-cased, holds one of kMarkers. Every line of a large log
// comes through here: one pass that looks only at the markers starting with each byte, not a
// lower-cased copy searched once per marker.
bool holds_marker(std::string_view line) {
  struct Buckets {
    std::array<std::vector<std::string_view>, 256> by_first;
  };
  // Initialisation of a local static runs once even when several threads arrive together. The
  // index is cast to unsigned char because bytes above 127 may be negative as char: "限额" begins
  // with 0xE9 and belongs in bucket 233.
  static const Buckets* b = [] {
    auto* t = new Buckets();  // never destroyed: used from detached threads
    for (std::string_view m : kMarkers) t->by_first[static_cast<unsigned char>(m[0])].push_back(m);
    return t;
  }();
  const std::size_t n = line.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto& candidates = b->by_first[static_cast<unsigned char>(ascii_lower(line[i]))];
    for (std::string_view m : candidates) {
      if (m.size() > n - i) continue;
      // Starts at 1 because the bucket already matched the first byte. The length check above
      // keeps `i + k` inside the line.
      std::size_t k = 1;
      while (k < m.size() && ascii_lower(line[i + k]) == m[k]) ++k;
      if (k == m.size()) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> redact_diagnostic_line(std::string_view line) {
  if (!holds_marker(line)) return std::nullopt;
  const std::size_t at = line.find(kSdkMarker);
  if (at == std::string_view::npos) return redact_diagnostic_text(line);
  // The path is cut to its file name before redaction, so its folders do not reach the result: "x
  // SDK debug logs: /home/u/debug/a.txt" is redacted as "x SDK debug logs: a.txt". A line whose
  // path has no usable name is dropped whole.
  auto name = last_component(trim(line.substr(at + kSdkMarker.size())));
  if (!name) return std::nullopt;
  return redact_diagnostic_text(std::string(line.substr(0, at)) + "SDK debug logs: " + *name);
}

std::vector<SdkLogExcerpt> sanitize_sdk_logs(std::string_view raw) {
  const std::string text = from_utf8_lossy(raw);
  const std::vector<std::string_view> lines = log_lines(text);

  std::set<Identity> failed;
  std::vector<json> records(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // With exceptions off, a line that is not JSON gives a discarded value instead of throwing.
    // Ordinary log text between the records is expected, and the vector keeps one slot per line.
    records[i] = json::parse(lines[i], nullptr, false);
    const json* status = records[i].is_discarded() ? nullptr : field(records[i], "status");
    if (!status || !status->is_string()) continue;
    const std::string& s = status->get_ref<const std::string&>();
    if (s == "failed" || s == "timeout" || s == "cancelled" || s == "closed_before_ready")
      if (auto id = connection_identity(records[i])) failed.insert(*id);
  }
  // A separate pass, because a log-file record may stand before the record that reports its
  // connection's failure; `failed` has to be complete first.
  std::set<std::string> referenced;
  for (const json& r : records) {
    if (r.is_discarded() || !r.is_object()) continue;
    auto kind = r.find("kind");
    if (kind == r.end() || *kind != "sdk_debug_log") continue;
    auto id = connection_identity(r);
    const json* name = field(r, "filename");
    if (id && failed.count(*id) && name && name->is_string() &&
        is_sdk_log_file_name(name->get_ref<const std::string&>()))
      referenced.insert(name->get<std::string>());
  }

  std::vector<std::string> refs;
  std::set<std::string> seen;
  for (std::string_view line : lines) {
    const std::size_t at = line.find(kSdkMarker);
    if (at == std::string_view::npos) continue;
    const std::string ref(trim(line.substr(at + kSdkMarker.size())));
    if (!ref.empty() && seen.insert(ref).second) refs.push_back(ref);
  }
  // Paths named later come first, then the stable sort moves those of failed connections to the
  // front without disturbing the order inside either group. With A, B, C named in turn and A
  // failed, the result is A, C, B.
  std::reverse(refs.begin(), refs.end());
  std::stable_sort(refs.begin(), refs.end(), [&](const std::string& a, const std::string& b) {
    auto in = [&](const std::string& r) {
      auto n = last_component(r);
      return n && referenced.count(*n) > 0;
    };
    return in(a) && !in(b);
  });

  std::vector<SdkLogExcerpt> out;
  // The limit counts references, not files read, so a rejected or missing path uses up a place
  // too.
  for (std::size_t i = 0; i < refs.size() && i < kSdkLogFileLimit; ++i) {
    const std::string& ref = refs[i];
    auto name = last_component(ref);
    auto parent = parent_component(ref);
    // Only an absolute path whose direct parent is "debug" and whose name has the SDK log form is
    // opened. Anything else gets a numbered entry that does not repeat the path.
    const bool accepted = !ref.empty() && ref[0] == '/' && name && is_sdk_log_file_name(*name) &&
                          parent && *parent == "debug";
    if (!accepted) {
      out.push_back({"rejected-" + std::to_string(out.size()) + ".txt", "", "error", 0});
      continue;
    }
    FileRead read = read_tail(ref);
    if (read.status != "ok") {
      out.push_back({*name, "", read.status, read.bytes.size()});
      continue;
    }
    const std::string decoded = from_utf8_lossy(read.bytes);
    const std::vector<std::string_view> file_lines = log_lines(decoded);
    // The smallest and largest times, not those of the first and last lines, so lines out of time
    // order still give a correct range.
    std::optional<std::int64_t> first, last;
    for (std::string_view l : file_lines) {
      if (auto t = line_timestamp_ms(l)) {
        first = first ? std::min(*first, *t) : *t;
        last = last ? std::max(*last, *t) : *t;
      }
    }
    std::string content(kHeader);
    content += "Coverage: first_timestamp_ms=" + some_or_none(first) +
               ", last_timestamp_ms=" + some_or_none(last) +
               ", source_bytes=" + std::to_string(read.size) +
               ", retained_bytes=" + std::to_string(read.bytes.size()) + "\n";
    std::size_t omitted = 0;
    for (std::string_view l : file_lines) {
      if (auto e = redact_diagnostic_line(l)) content += *e + "\n";
      else ++omitted;
    }
    content += "Coverage: omitted_non_diagnostic_or_private_lines=" + std::to_string(omitted) + "\n";
    out.push_back({*name, std::move(content), read.size > kSdkLogTailBytes ? "truncated" : "ok",
                   read.bytes.size()});
  }
  // This entry comes on top of the limit: 35 references give 32 entries and one more that lists 3
  // names. A name without the SDK log form is listed as "unknown".
  if (refs.size() > kSdkLogFileLimit) {
    std::string names;
    for (std::size_t i = kSdkLogFileLimit; i < refs.size(); ++i) {
      auto n = last_component(refs[i]);
      if (!names.empty()) names += ", ";
      names += "\"" + (n && is_sdk_log_file_name(*n) ? *n : std::string("unknown")) + "\"";
    }
    out.push_back({"collection-limit.txt",
                   std::to_string(refs.size() - kSdkLogFileLimit) +
                       " SDK references omitted by the 32-file collection limit; coverage is "
                       "incomplete. Omitted filenames: [" + names + "]",
                   "truncated", 0});
  }
  return out;
}

}  // namespace corvane::services
