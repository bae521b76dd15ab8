/*
 * Turns a host-action request into a validated action and writes the records of the exchange as
 * JSON. parse_host_action checks the version, reads the arguments for the named action, runs a
 * given path through normalize_host_action_path and applies that action's own rules; the first
 * failure is returned as a message. The writers fill an ordered_json, so the order of their
 * assignments is the key order on the wire. No state is kept between calls.
 */
#include "chat/host_actions/host_action_protocol.h"

#include <array>
#include <vector>

#include "core/text.h"
#include "services/project_files/project_paths.h"

namespace corvane::chat::host_actions {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Entries have to be lowercase and without a dot, because the extension is compared after
// extension_of has dropped the dot and ascii_lowercase has run. Adding an entry also means raising
// the array's size.
constexpr std::array<std::string_view, 15> kBlockedHostFileExtensions{
    "7z", "gz", "xls", "doc", "ppt", "pdf", "zip", "rar", "tar", "dmg", "exe", "msi", "xlsx",
    "docx", "pptx"};
constexpr std::size_t kMaxArtifactTitleChars = 200;

// The text after the last dot of the final component; none when the only dot is the first
// character (".env") or there is none.
std::optional<std::string_view> extension_of(std::string_view path) {
  // Only the final component counts: "v1.2/readme" has no extension, "a.tar.gz" has "gz", and
  // "notes." has an empty one. The returned view points into the caller's path.
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// Looks at the first two characters only, so "C:" and "c:x" both match while "1:x" does not.
bool starts_with_drive(std::string_view s) {
  return s.size() >= 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

template <class T>
ordered_json nullable(const std::optional<T>& v) {
  if (!v) return nullptr;
  return ordered_json(*v);
}

}  // namespace

Result<std::string> normalize_host_action_path(std::string_view text) {
  auto relative = services::project_files::normalize_relative_project_path(text);
  if (!relative) return std::move(relative).error();
  std::vector<std::string> parts;
  const std::string names = relative->generic_string();
  // Empty components are dropped and a drive prefix is refused in each remaining one, not just the
  // first. The names "docs//a.md" become "docs/a.md", while "docs/C:x" fails.
  for (std::string_view part : split(names, "/")) {
    if (part.empty()) continue;
    if (starts_with_drive(part)) return Error::plain("Host action path must be project-relative");
    parts.push_back(from_utf8_lossy(part));
  }
  std::string joined = join(parts, "/");
  if (is_blank(joined)) return Error::plain("Host action path must not be empty");
  return joined;
}

HostActionName ValidatedHostAction::name() const {
  // The numbers follow the order of the variant's alternatives, so reordering the variant means
  // changing them too.
  switch (value.index()) {
    case 0: return HostActionName::OpenFile;
    case 1: return HostActionName::OpenTurnReview;
    default: return HostActionName::RegisterArtifact;
  }
}

ordered_json ValidatedHostAction::arguments_json() const {
  ordered_json out = ordered_json::object();
  if (const auto* open = std::get_if<OpenFileAction>(&value)) {
    out["path"] = open->path;
    out["view"] = json_enum_name(open->view);
  } else if (const auto* review = std::get_if<OpenTurnReviewAction>(&value)) {
    out["path"] = nullable(review->path);
  } else if (const auto* artifact = std::get_if<RegisterArtifactAction>(&value)) {
    out["path"] = artifact->path;
    out["title"] = artifact->title;
  }
  return out;
}

Result<ValidatedHostAction> parse_host_action(const HostActionRequest& request) {
  if (request.version != kHostActionProtocolVersion) {
    return Error::plain("Unsupported Corvane host action protocol version: " +
                        std::to_string(request.version));
  }
  const json arguments = request.arguments;
  switch (request.action) {
    case HostActionName::OpenFile: {
      auto args = read_json_record<OpenFileArguments>(arguments);
      if (!args) return Error::plain(args.error().text());
      auto path = normalize_host_action_path(args->path);
      if (!path) return std::move(path).error();
      if (auto ext = extension_of(*path); ext && is_valid_utf8(*ext)) {
        // Lowercasing makes "Report.PDF" match "pdf". Only the last extension is compared, so
        // "a.tar.gz" is refused because of "gz".
        const std::string lower = ascii_lowercase(*ext);
        for (std::string_view blocked : kBlockedHostFileExtensions)
          if (lower == blocked)
            return Error::plain("This file type cannot be opened by an Agent host action");
      }
      return ValidatedHostAction{OpenFileAction{std::move(*path), args->view}};
    }
    case HostActionName::OpenTurnReview: {
      auto args = read_json_record<OpenTurnReviewArguments>(arguments);
      if (!args) return Error::plain(args.error().text());
      OpenTurnReviewAction action;
      // Without a path the action keeps an empty optional. A path that is given but fails
      // normalisation is an error and is not treated as absent.
      if (args->path) {
        auto path = normalize_host_action_path(*args->path);
        if (!path) return std::move(path).error();
        action.path = std::move(*path);
      }
      return ValidatedHostAction{std::move(action)};
    }
    case HostActionName::RegisterArtifact: {
      auto args = read_json_record<RegisterArtifactArguments>(arguments);
      if (!args) return Error::plain(args.error().text());
      auto path = normalize_host_action_path(args->path);
      if (!path) return std::move(path).error();
      // This is a view into *path, so it must not be used once the path has been moved into the
      // action.
      const auto ext = extension_of(*path);
      if (!ext || !(equals_ignore_ascii_case(*ext, "md") || equals_ignore_ascii_case(*ext, "markdown")))
        return Error::plain("Only Markdown Artifact files are supported");
      const std::string_view title = trim(args->title);
      // The limit applies to the trimmed title, so spaces at either end do not count and a title
      // of spaces alone is refused. The message spells out the numbers and has to change together
      // with kMaxArtifactTitleChars.
      const std::size_t chars = char_count(title);
      if (chars < 1 || chars > kMaxArtifactTitleChars)
        return Error::plain("Artifact title must contain 1 to 200 characters");
      return ValidatedHostAction{RegisterArtifactAction{std::move(*path), std::string(title)}};
    }
  }
  // Reached only when the action holds a value outside the cases above, since each of them
  // returns.
  return Error::plain("unknown host action");
}

ordered_json HostActionResult::to_json() const {
  ordered_json out;
  out["version"] = kHostActionProtocolVersion;
  out["requestId"] = nullable(request_id);
  out["action"] = json_enum_name(action);
  out["status"] = json_enum_name(status);
  out["message"] = nullable(message);
  out["details"] = details ? *details : ordered_json(nullptr);
  return out;
}

// Leaves request_id and details unset, so to_json writes both as null.
HostActionResult host_action_failure(HostActionName action, HostActionResultStatus status,
                                     std::string message) {
  HostActionResult r;
  r.action = action;
  r.status = status;
  r.message = std::move(message);
  return r;
}

ordered_json HostActionEvent::to_json() const {
  ordered_json out;
  out["version"] = kHostActionProtocolVersion;
  out["requestId"] = request_id;
  out["sessionId"] = session_id;
  out["projectPath"] = project_path;
  out["projectKey"] = project_key;
  out["instanceId"] = instance_id;
  out["deadlineAt"] = deadline_at;
  out["action"] = json_enum_name(action);
  out["arguments"] = arguments;
  return out;
}

// Repeats the identifying values of the event, so that the window can match the withdrawal to the
// action it was given.
ordered_json HostActionCancelled::to_json() const {
  ordered_json out;
  out["version"] = kHostActionProtocolVersion;
  out["requestId"] = request_id;
  out["sessionId"] = session_id;
  out["projectKey"] = project_key;
  out["instanceId"] = instance_id;
  out["reason"] = json_enum_name(reason);
  return out;
}

}  // namespace corvane::chat::host_actions
