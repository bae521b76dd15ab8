// The capability authority: which framework operations ("plugin:AREA|COMMAND") a page may
// invoke, from which window, and which files the file-system operations may reach.
//
// The window server hands every "plugin:" request to the authority before anything runs. The
// main window's capability list grants 131 operations, each to the window labelled "main" and
// only to pages of our own front end; everything else is refused with a text that names the
// permissions that would allow the call. The file-system scope is the application data folder
// and the entries directly in it, never the database files nor the files that hold secrets.
//
// Built once at start-up (generated_context.h); immutable afterwards, so every method may be
// called from any thread. Refusals are ordinary Results, never exceptions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_context/permission_catalogue.h"
#include "core/error.h"

namespace corvane::app_context {

// A glob over a label or URL: '*' matches any run of characters, '?' one character, everything
// else itself. Kept with its source text.
class GlobPattern {
 public:
  explicit GlobPattern(std::string source) : source_(std::move(source)) {}
  const std::string& source() const { return source_; }
  bool matches(std::string_view text) const;

 private:
  std::string source_;
};

// Which callers a grant admits: pages of our own front end, or pages of another origin whose
// URL matches the pattern.
struct GrantContext {
  enum class Kind { local, remote };
  Kind kind = Kind::local;
  std::optional<GlobPattern> url_pattern;  // remote only
};

// One permission's grant of one operation.
struct CommandGrant {
  GrantContext context;
  std::vector<GlobPattern> window_patterns;
  std::vector<GlobPattern> webview_patterns;
  std::optional<std::uint64_t> scope_ref;  // key into CapabilityList::reference_scopes
};

struct ScopePair {
  std::vector<ScopeEntry> allow;
  std::vector<ScopeEntry> deny;
};

struct CapabilityList {
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;  // a key here refuses the call
  std::map<std::uint64_t, ScopePair> reference_scopes;
  std::map<std::string, ScopePair> area_scopes;  // by area identifier ("fs")
  bool check_app_commands = false;
};

// Release builds refuse the developer tools and every way for the page to open a window.
enum class BuildKind { release, development };
#ifdef NDEBUG
inline constexpr BuildKind kThisBuild = BuildKind::release;
#else
inline constexpr BuildKind kThisBuild = BuildKind::development;
#endif

// The operations that only a development build lets the page invoke.
inline constexpr std::string_view kDevelopmentOnlyOperations[] = {
    "plugin:webview|create_webview_window",
    "plugin:webview|internal_toggle_devtools",
    "plugin:window|create",
};

// The names in the application data folder that no page may reach, whatever its scope, as
// patterns of one path component: the database and the files SQLite keeps beside it, the key
// that decrypts every stored credential and the Lumidex environments file (which holds that
// platform's secrets), each with the temporary name its writer uses before moving it into place.
const std::vector<std::string>& app_data_denied_names();

// The main window's resolved capability list: 131 operations granted to the window "main",
// and the file-system scope "$APPDATA", "$APPDATA/*" without app_data_denied_names().
CapabilityList main_window_capability_list(BuildKind kind = kThisBuild);

// One call to check. The webview label of a plain window is its window label.
struct Invocation {
  std::string_view name;
  std::string_view window_label;
  std::string_view webview_label;
  std::optional<std::string_view> remote_origin;  // nullopt: our own front end
};

// An admitted call: the area it belongs to ("core:window", "fs"; empty for an application
// command) and the grants that admitted it (pointers into the authority).
struct Admission {
  std::string area;
  std::vector<const CommandGrant*> grants;
};

// Path variables ("$APPDATA") and the folders they stand for.
using PathVariables = std::map<std::string, std::filesystem::path, std::less<>>;

// The variables of this user's folders: $APPDATA, $HOME, $CONFIG, $CACHE. Fails when the home
// folder cannot be determined.
Result<PathVariables> user_path_variables();

// Whether `path` lies in `scope`. `path` must be absolute. A deny entry wins over any allow
// entry. In patterns, the leading "$VARIABLE" is replaced by its folder (an unknown variable
// matches nothing); after it, "*" matches within one path component, "**" any number of
// components, and neither matches a name that begins with a dot.
//
// Both the path as spelled ("." and ".." folded, repeated slashes ignored) and the place it
// leads to must be in scope. The place is found by following every symbolic link on the way,
// also one whose target does not exist yet (a write through it would create the target), and
// is compared with the variables' folders followed the same way. A link loop, or a folder that
// cannot be examined, puts the path out of scope. This reads the file system: call it where
// the operation itself runs, right before it.
bool path_in_scope(const ScopePair& scope, const std::filesystem::path& path,
                   const PathVariables& variables);

class CapabilityAuthority {
 public:
  CapabilityAuthority(PermissionCatalogue catalogue, CapabilityList list);

  // Admits or refuses one call. The refusal's text is what the page receives, e.g.
  // "plugin:window|show not allowed. Permissions associated with this command:
  // core:window:allow-show".
  Result<Admission> admit(const Invocation& call) const;

  // The scope under which an admitted call runs: its area's scope together with the scopes
  // that its grants refer to.
  ScopePair scope_of(const Admission& admission) const;

  const PermissionCatalogue& catalogue() const { return catalogue_; }
  const CapabilityList& capabilities() const { return list_; }

 private:
  std::string area_of(std::string_view plugin) const;
  std::string refusal(std::string_view name, std::string_view area, std::string_view command,
                      std::string_view detail) const;

  PermissionCatalogue catalogue_;
  CapabilityList list_;
};

}  // namespace corvane::app_context
