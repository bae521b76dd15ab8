/*
 * Gathers what starting the agent takes: the program and its Node runtime, an onboarding flag in a
 * home folder, the endpoint with its key and models, the environment and the session meta.
 * resolve_agent_program yields the launcher and resolve_launch_selection the selection, and
 * agent_environment needs both. The functions share no mutable state, and failures come back as an
 * Error or an outcome value. Nothing here starts the process.
 */
#include "acp/runtime_prep/agent_launcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "core/http_client.h"
#include "core/logging.h"
#include "core/hash.h"
#include "core/text.h"
#include "services/db/database.h"
#include "services/endpoints/endpoint_store.h"
#include "services/endpoints/model_catalog.h"
#include "services/endpoints/session_options.h"
#include "services/redaction/redactor.h"
#include "services/sidecar/sidecar_service.h"

namespace corvane::acp {
namespace fs = std::filesystem;

namespace {

auto logger() { return log_target("corvane::acp::connection"); }

// 16 shifted left by 20 is 16,777,216 bytes (16 MiB); a larger file is left alone rather than
// parsed.
constexpr std::size_t kMaxClaudeJsonBytes = 16u << 20;

// The error_code overload makes a failed lookup, such as a folder that may not be searched, read
// as absent instead of throwing.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Trimming only decides whether the value is blank; what is returned keeps its surrounding spaces.
std::optional<std::string> non_blank(const std::optional<std::string>& v) {
  if (!v || trim(*v).empty()) return std::nullopt;
  return v;
}

}  // namespace

// ---- the program -------------------------------------------------------------------------------

std::vector<std::string> AgentLauncher::command() const {
  if (kind == Kind::direct) return {program.string()};
  return {node ? node->string() : std::string("node"), program.string()};
}

// Text for logs: parts are joined by plain spaces without quoting, so a path with a space is
// ambiguous here. Use command() for the arguments to run.
std::string AgentLauncher::describe() const {
  if (kind == Kind::direct) return "direct " + program.string();
  return (node ? node->string() : std::string("node")) + " " + program.string();
}

Result<AgentLauncher> resolve_agent_program(const fs::path& resource_root,
                                            const sidecar::SidecarService* sidecar) {
  // The adapter's package folder, as the build installs it; its entry script inside.
  const fs::path package = resource_root / "bin" / std::string(kAgentProgramName);
  const fs::path script = package / "dist" / "index.js";
  std::error_code ec;
  // An empty root would turn the script into a relative path, looked up from the current working
  // directory, so it is refused before the file check.
  if (resource_root.empty() || !fs::is_regular_file(script, ec)) {
    logger()->warn("Agent binary not found resource_dir={}", resource_root.string());
    return Error::plain(std::string(kAgentNotFound), kAgentNotFoundReason);
  }
  if (!sidecar) {
    logger()->warn("Production agent JS found but sidecar node missing prod_js={} sidecar_node=none",
                   script.string());
    return Error::plain(std::string(kAgentNotFound), kAgentNotFoundReason);
  }
  auto node = sidecar->binary_path("node");
  const auto missing = sidecar->missing_packages();
  // The file being on disk is not enough: the sidecar must also not list the package as missing.
  const bool node_ready =
      node && path_exists(*node) && std::find(missing.begin(), missing.end(), "node") == missing.end();
  if (!node_ready) {
    logger()->warn("Production agent JS found but sidecar node missing prod_js={} sidecar_node={}",
                   script.string(), node ? node->string() : std::string("none"));
    return Error::plain(std::string(kAgentNotFound), kAgentNotFoundReason);
  }
  AgentLauncher out;
  out.kind = AgentLauncher::Kind::node_script;
  out.program = script;
  out.node = *node;
  // Optional, unlike node: when it is absent or listed as missing, agent_executable stays unset,
  // the launch still succeeds and agent_environment leaves out CLAUDE_CODE_EXECUTABLE.
  auto claude = sidecar->binary_path("claude");
  if (claude && path_exists(*claude) &&
      std::find(missing.begin(), missing.end(), "claude") == missing.end()) {
    out.agent_executable = *claude;
  }
  logger()->warn("Resolved agent binary launch={} node_path={} claude_path={}", out.describe(),
                 node->string(), out.agent_executable ? out.agent_executable->string() : "none");
  return out;
}

// ---- environment -------------------------------------------------------------------------------

std::optional<std::string> isolated_cli_home(const std::optional<std::string>& setting) {
  return non_blank(setting);
}

// Merges one key into the existing object, writes the result to a temporary file and renames that
// over the original, so a reader sees either the old file or the complete new one. A file that
// can't be understood is left as it is, and other keys survive the rewrite.
OnboardingOutcome ensure_claude_onboarding_flag(const fs::path& home) {
  const fs::path path = home / ".claude.json";
  nlohmann::json object = nlohmann::json::object();
  // Used only when no file exists yet: readable and writable by the owner alone.
  mode_t mode = 0600;

  struct stat st {};
  // lstat reports a symbolic link itself, so a linked file fails the regular-file test instead of
  // being replaced by the rename.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      logger()->warn("Left .claude.json alone: not a regular file path={}", path.string());
      return OnboardingOutcome::left_unreadable;
    }
    // Drops the file type and keeps the permission bits, so 0100644 becomes 0644 and the new file
    // gets the old one's mode.
    mode = st.st_mode & 07777;
    // O_NOFOLLOW covers the time since lstat: if a link has taken the file's place, the open
    // fails.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      logger()->warn("Left .claude.json alone: unreadable path={}", path.string());
      return OnboardingOutcome::left_unreadable;
    }
    std::string text;
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      // Stops reading soon after the cap is passed, by at most one buffer; the size test below
      // then rejects the text.
      if (text.size() > kMaxClaudeJsonBytes) break;
    }
    ::close(fd);
    // With exceptions turned off, bad JSON gives a discarded value, which is tested below.
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (text.size() > kMaxClaudeJsonBytes || parsed.is_discarded() || !parsed.is_object()) {
      // Possibly half-written by a running agent, or the user's own file: never replace it.
      logger()->warn("Left .claude.json alone: not a JSON object path={}", path.string());
      return OnboardingOutcome::left_unreadable;
    }
    auto it = parsed.find("hasCompletedOnboarding");
    // Only a boolean true counts; false or a string such as "true" is overwritten further down.
    if (it != parsed.end() && it->is_boolean() && it->get<bool>()) return OnboardingOutcome::already_set;
    object = std::move(parsed);
  } else if (errno != ENOENT) {
    // errno still comes from lstat: a missing file leads on to creating one, while any other error
    // means the file's state is unknown and nothing is written.
    return OnboardingOutcome::left_unreadable;
  }
  object["hasCompletedOnboarding"] = true;

  std::error_code ec;
  // The error is not tested here because a folder that could not be made shows up as a failed open
  // of the temporary file.
  fs::create_directories(home, ec);
  const std::string text = object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  // It lies in the same folder as the target because rename can't cross file systems. The random
  // part keeps concurrent runs apart, and O_EXCL refuses a name already in use.
  const fs::path temp = home / (".claude.json." + to_hex(random_bytes(6)) + ".tmp");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return OnboardingOutcome::failed;
  std::size_t off = 0;
  bool ok = true;
  while (off < text.size()) {
    // write may take only part of the text, so the offset advances by what was accepted and the
    // loop goes on from there.
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  // open applies the umask to its mode, so 0664 under umask 022 would end up as 0644; fchmod
  // restores the exact bits. fsync comes before the rename so that the new name does not point at
  // data not yet flushed.
  ok = ok && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  // close stands first so that the descriptor is released even when an earlier step failed.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return OnboardingOutcome::failed;
  }
  return OnboardingOutcome::written;
}

// An unset, blank or "__auto__" setting means no preference, which lets the caller fall through to
// its next choice.
std::optional<std::string> accepted_default_model(const std::optional<std::string>& setting) {
  if (!setting || trim(*setting).empty() || *setting == "__auto__") return std::nullopt;
  return setting;
}

std::optional<std::string> effective_agent_model(std::string_view requested,
                                                 const std::vector<services::ApiModel>& models,
                                                 const std::optional<std::string>& default_model) {
  namespace ep = services::endpoints;
  const std::string r(trim(requested));
  const std::string n = ep::normalize_model_id(r);
  if (!n.empty()) {
    for (const auto& m : models) {
      // The normalized ids only decide the match; the id passed on is the trimmed request. An
      // inactive model does not match, so asking for one ends at the default below.
      if (m.is_active && ep::normalize_model_id(m.id) == n) return ep::agent_model_id(models, r);
    }
  }
  // The default is not tested against the active models: with "a" inactive and "b" as default, a
  // request for "a" gives what agent_model_id makes of "b".
  const std::string d = default_model ? std::string(trim(*default_model)) : std::string();
  if (d.empty()) return std::nullopt;
  return ep::agent_model_id(models, d);
}

std::optional<std::string> resolve_subagent_model(const std::vector<services::ApiModel>& models,
                                                  std::string_view default_subagent,
                                                  const std::optional<std::string>& effective) {
  namespace ep = services::endpoints;
  const std::string sub(trim(default_subagent));
  const std::string n = ep::normalize_model_id(sub);
  if (!n.empty()) {
    for (const auto& m : models) {
      if (m.is_active && ep::normalize_model_id(m.id) == n) return ep::agent_model_id(models, sub);
    }
  }
  // Without an active match the subagent runs on the main agent's model; the result is empty only
  // when there is none of that either.
  if (effective && !trim(*effective).empty()) return ep::agent_model_id(models, *effective);
  return std::nullopt;
}

// ---- endpoint and credentials ------------------------------------------------------------------

Result<LaunchSelection> resolve_launch_selection(const LaunchSelectionInputs& in,
                                                 const services::CredentialCodec& codec) {
  std::optional<services::ApiEndpoint> chosen;
  std::optional<std::string> default_setting;
  // A runtime entry is binding: if it has no endpoint, the launch fails below instead of falling
  // back to the list.
  if (in.has_runtime_entry) {
    chosen = in.entry_endpoint;
  } else {
    default_setting = accepted_default_model(in.default_model_setting);
    if (in.pool_endpoint_id) {
      for (const auto& e : in.endpoints)
        if (e.id == *in.pool_endpoint_id) {
          chosen = e;
          break;
        }
    }
    // Reached when no pool endpoint was named or its id is not in the list. With endpoints A and
    // B, where only B lists the default model, B is taken; if no endpoint lists it, the first one,
    // A, is.
    if (!chosen && default_setting) {
      for (const auto& e : in.endpoints) {
        const bool has = std::any_of(e.models.begin(), e.models.end(),
                                     [&](const auto& m) { return m.id == *default_setting; });
        if (has) {
          chosen = e;
          break;
        }
      }
    }
    if (!chosen && !in.endpoints.empty()) chosen = in.endpoints.front();
  }
  if (!chosen) return Error::plain(std::string(kLaunchModelUnavailable));

  LaunchSelection out;
  out.endpoint = *chosen;
  out.protocol = chosen->protocol.empty() ? std::string("anthropic") : chosen->protocol;
  out.base_url = chosen->url;
  auto key = services::endpoints::plain_key(codec, chosen->api_key);
  if (!key) return Error::plain(key.error().text());
  out.api_key = std::move(*key);
  // A key may go only to an https or loopback address. An endpoint without a key passes with any
  // URL.
  if (!out.api_key.empty() && !is_https_or_loopback(out.base_url)) {
    return Error::plain(std::string(kEndpointNotSecure));
  }

  // The entry's model wins over the override, and the override over the default setting. With a
  // runtime entry that has neither, the request stays empty and the endpoint's own default model
  // decides.
  if (in.has_runtime_entry && in.entry_model) {
    out.requested_model = in.entry_model;
  } else if (in.model_override) {
    out.requested_model = in.model_override;
  } else if (!in.has_runtime_entry) {
    out.requested_model = default_setting;
  }
  const std::optional<std::string> endpoint_default =
      chosen->default_model.empty() ? std::nullopt : std::optional<std::string>(chosen->default_model);
  out.agent_model = effective_agent_model(out.requested_model.value_or(""), chosen->models, endpoint_default);
  // Must follow the line above, since the agent model is the fallback for the subagent.
  out.subagent_model = resolve_subagent_model(chosen->models, chosen->default_subagent_model, out.agent_model);

  // The URL is redacted before it is logged, and the key is left out altogether.
  logger()->warn("Resolved endpoint credentials for agent endpoint_id={} url={} model={}", chosen->id,
                 services::redact_diagnostic_text(out.base_url), out.agent_model.value_or(""));
  logger()->warn("Resolved effective model for ANTHROPIC_MODEL model_override={} default_model={} effective={}",
                 in.model_override.value_or(""), default_setting.value_or(""), out.agent_model.value_or(""));
  if (out.subagent_model)
    logger()->warn("Resolved CLAUDE_CODE_SUBAGENT_MODEL subagent_model={}", *out.subagent_model);
  return out;
}

namespace {
// The token the agent's credential route gives its native program in place of a login: no
// credential, the key travels in its own header.
constexpr std::string_view kGatewayLoginStandIn = "acp-proxy";
}  // namespace

std::vector<std::string> agent_environment(const std::optional<std::string>& isolated_home,
                                           const AgentLauncher& launcher,
                                           const LaunchSelection& selection) {
  // Each item has the form NAME=value. A name with nothing after the sign is set to an empty
  // value, which is not the same as leaving it out.
  std::vector<std::string> env = {
      "CLAUDE_CODE_ATTRIBUTION_HEADER=0", "CLAUDE_CODE_EAGER_FLUSH=1", "PYTHONUTF8=1",
      "PYTHONIOENCODING=utf-8",           "LANG=zh_CN.UTF-8",          "DEBUG_CLAUDE_AGENT_SDK=",
      "DEBUG=",                           "DEBUG_SDK=",                "CLAUDE_DEBUG=",
      // The endpoint is the user's: nothing else the agent would call on its own may leave.
      "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
      // The native program otherwise swaps a retired model id for its newest of that family, so
      // a request never carries the endpoint model the user picked (the endpoint may serve it).
      "CLAUDE_CODE_DISABLE_LEGACY_MODEL_REMAP=1",
  };
  if (isolated_home) env.push_back("HOME=" + *isolated_home);
  env.push_back("CLAUDE_CODE_GIT_BASH_PATH=");
  if (launcher.agent_executable) env.push_back("CLAUDE_CODE_EXECUTABLE=" + launcher.agent_executable->string());
  if (selection.agent_model) env.push_back("ANTHROPIC_MODEL=" + *selection.agent_model);
  if (selection.subagent_model) env.push_back("CLAUDE_CODE_SUBAGENT_MODEL=" + *selection.subagent_model);
  // The key goes in the environment, which only this user can read, never on a command line:
  // the agent's own credential route (its "gateway" authentication) hands these same variables
  // to its native program in its settings argument. Its token stands in for a login the native
  // program would otherwise ask for; the endpoint is called with the key's header.
  if (!selection.api_key.empty()) {
    // These three depend on the key: when it is empty, none of them is added.
    env.push_back("ANTHROPIC_BASE_URL=" + selection.base_url);
    env.push_back("ANTHROPIC_CUSTOM_HEADERS=x-api-key: " + selection.api_key);
    env.push_back("ANTHROPIC_AUTH_TOKEN=" + std::string(kGatewayLoginStandIn));
  }
  return env;
}

// The content comes from agent_session_meta, and an unset agent_model is handed on as it is. Only
// the number of models is logged, not their settings.
nlohmann::ordered_json new_session_meta(const services::ApiEndpoint& endpoint,
                                        const std::optional<std::string>& agent_model) {
  if (!endpoint.models.empty())
    logger()->warn("Passing full model config via session_meta.settings model_count={}", endpoint.models.size());
  // Rules injection has no rules source yet: no exclusions, no appended prompt.
  logger()->warn("Rules injection composed for session meta excludes=0 append_bytes=0");
  return nlohmann::ordered_json(services::endpoints::agent_session_meta(&endpoint, agent_model, nullptr));
}

}  // namespace corvane::acp
