#include "services/extensions/manifests.h"

#include <algorithm>
#include <system_error>

#include "core/json_strict.h"
#include "core/logging.h"
#include "core/record_codec.h"
#include "core/text.h"
#include "platform/small_file.h"
#include "services/db/resource_identity.h"

namespace corvane::services::extensions {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kDescriptionParagraphChars = 200;

std::string_view strip_all(std::string_view s, char quote) {
  while (!s.empty() && s.front() == quote) s.remove_prefix(1);
  while (!s.empty() && s.back() == quote) s.remove_suffix(1);
  return s;
}

std::string_view strip_any_quotes(std::string_view s) {
  auto quote = [](char c) { return c == '"' || c == '\''; };
  while (!s.empty() && quote(s.front())) s.remove_prefix(1);
  while (!s.empty() && quote(s.back())) s.remove_suffix(1);
  return s;
}

// Lines of a front-matter block: split at line feeds, one carriage return before each removed.
std::vector<std::string_view> block_lines(std::string_view block) {
  std::vector<std::string_view> lines = split(block, "\n");
  for (std::size_t i = 0; i + 1 < lines.size(); ++i)
    if (!lines[i].empty() && lines[i].back() == '\r') lines[i].remove_suffix(1);
  return lines;
}

// The text between an opening "---" at the first byte and the next "---" anywhere after it.
std::optional<std::string_view> dashed_front_matter(std::string_view text) {
  if (text.size() < 3 || !text.starts_with("---")) return std::nullopt;
  const std::string_view rest = text.substr(3);
  const std::size_t close = rest.find("---");
  if (close == std::string_view::npos) return std::nullopt;
  return rest.substr(0, close);
}

struct KeyLine {
  std::string_view key;
  std::string_view raw;
};

std::optional<KeyLine> split_key_line(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return KeyLine{trim(line.substr(0, colon)), trim(line.substr(colon + 1))};
}

std::string_view plain_value(std::string_view raw) { return strip_all(strip_all(raw, '"'), '\''); }

bool is_block_indicator(std::string_view raw) {
  return raw == ">" || raw == "|" || (raw.size() >= 2 && (raw.starts_with("|-") || raw.starts_with(">-")));
}

// The block value starting at lines[i]; `i` ends on the first line not consumed.
std::string read_block(const std::vector<std::string_view>& lines, std::size_t& i, char style) {
  std::vector<std::string_view> taken;
  for (; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (is_blank(line)) {
      taken.emplace_back();
      continue;
    }
    if (line.size() - trim_start(line).size() < 2) break;
    // Two bytes of indentation, rounded up to a whole character when a wide blank starts it.
    taken.push_back(line.substr(ceil_char_boundary(line, 2)));
  }
  while (!taken.empty() && taken.back().empty()) taken.pop_back();
  std::string joined = join(taken, style == '>' ? " " : "\n");
  joined.resize(trim_end(joined).size());
  return joined;
}

Result<std::string> read_utf8_file(const fs::path& path) {
  auto bytes = platform::read_small_regular_file(path, kManifestMaxBytes);
  if (!bytes) return std::move(bytes).error();
  if (!is_valid_utf8(*bytes)) return fail_plain("stream did not contain valid UTF-8: " + path.string());
  return std::move(*bytes);
}

template <class Manifest>
Result<Manifest> manifest_from_value(const nlohmann::json& value, std::string_view record) {
  if (!value.is_object())
    return fail_plain(fmt::format("invalid type: {}, expected struct {}", json_unexpected(value), record));
  return read_json<Manifest>(value);
}

template <class Manifest>
Result<Manifest> parse_manifest(std::string_view text, std::string_view record) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::move(parsed).error();
  return manifest_from_value<Manifest>(*parsed, record);
}

// "<outer><path>"; the reader's own complaint goes to the log.
Error manifest_error(std::string_view outer, const fs::path& file, const Error& cause) {
  log_target("extensions")->debug("{}{} cause={}", outer, file.string(), cause.text());
  return Error::plain(std::string(outer) + file.string());
}

std::optional<std::string> folder_name_text(const fs::path& dir) {
  fs::path name = dir.filename();
  if (name.empty()) name = dir.parent_path().filename();
  std::string text = name.string();
  if (text.empty() || text == "." || text == ".." || !is_valid_utf8(text)) return std::nullopt;
  return text;
}

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

Status collect_skill_dirs(const fs::path& dir, int depth, std::vector<fs::path>& out) {
  if (depth == 3) return {};
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    log_target("extensions")->debug("{}{} cause={}", kFailedToReadLegacySkillRoot, dir.string(), ec.message());
    return fail_plain(std::string(kFailedToReadLegacySkillRoot) + dir.string());
  }
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail_plain(ec.message());
    entries.push_back(it->path());
  }
  if (ec) return fail_plain(ec.message());
  // Sorted so that a scan registers (and fails) in the same order on every run.
  std::sort(entries.begin(), entries.end());
  for (const fs::path& entry : entries) {
    std::error_code sec;
    if (!fs::is_directory(fs::status(entry, sec)) || sec) continue;
    const std::string name = entry.filename().string();
    if (name == ".git") continue;
    if (entry_exists(entry / "SKILL.md") || entry_exists(entry / "skill.json")) {
      out.push_back(entry);
      continue;
    }
    if (depth == 0 || name.starts_with('.')) {
      Status below = collect_skill_dirs(entry, depth + 1, out);
      if (!below) return below;
    }
  }
  return {};
}

}  // namespace

// ---- descriptions --------------------------------------------------------------------------

std::optional<std::string> trimmed_non_empty(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> skill_description_from_json(std::string_view text) {
  auto parsed = parse_json_strict(text, LoneSurrogate::replace);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find("description");
  if (it == parsed->end() || !it->is_string()) return std::nullopt;
  return trimmed_non_empty(it->get<std::string>());
}

std::optional<std::string> parse_skill_description(std::string_view text) {
  const std::vector<std::string_view> lines = split(text, "\n");
  if (!lines.empty() && trim(lines[0]) == "---") {
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const std::string_view line = trim(lines[i]);
      if (line == "---") break;
      if (!line.starts_with("description:")) continue;
      const std::string_view value = strip_any_quotes(trim(line.substr(12)));
      if (auto found = trimmed_non_empty(std::string(value))) return found;
    }
  }
  std::size_t heading = 0;
  while (heading < lines.size()) {
    const std::string_view line = trim(lines[heading]);
    if (line.size() > 1 && line.starts_with("# ")) break;
    ++heading;
  }
  if (heading == lines.size()) return std::nullopt;
  std::vector<std::string_view> collected;
  for (std::size_t i = heading + 1; i < lines.size(); ++i) {
    const std::string_view line = trim(lines[i]);
    if (line.empty()) {
      if (collected.empty()) continue;
      break;
    }
    if (line.starts_with('#')) break;
    collected.push_back(line);
    if (char_count(join(collected, " ")) > kDescriptionParagraphChars) break;
  }
  return trimmed_non_empty(join(collected, " "));
}

// ---- small pieces --------------------------------------------------------------------------

void dedupe_tags_ignore_case(std::vector<std::string>& tags) {
  std::vector<std::string> kept;
  std::vector<std::string> folded;
  for (std::string& tag : tags) {
    std::string key = ascii_lowercase(tag);
    if (std::find(folded.begin(), folded.end(), key) != folded.end()) continue;
    folded.push_back(std::move(key));
    kept.push_back(std::move(tag));
  }
  tags = std::move(kept);
}

SkillFrontmatterSummary parse_simple_frontmatter(std::string_view text) {
  SkillFrontmatterSummary out;
  const auto block = dashed_front_matter(text);
  if (!block) return out;
  for (std::string_view line : block_lines(*block)) {
    const auto kv = split_key_line(line);
    if (!kv) continue;
    const std::string_view value = plain_value(kv->raw);
    if (value.empty()) continue;
    if (kv->key == "name") out.name = std::string(value);
    else if (kv->key == "description") out.description = std::string(value);
  }
  return out;
}

// ---- manifests -----------------------------------------------------------------------------

Result<SkillManifest> skill_manifest_from_value(const nlohmann::json& value) {
  return manifest_from_value<SkillManifest>(value, "SkillManifest");
}
Result<PluginManifest> plugin_manifest_from_value(const nlohmann::json& value) {
  return manifest_from_value<PluginManifest>(value, "PluginManifest");
}
Result<SkillManifest> parse_skill_manifest(std::string_view text) {
  return parse_manifest<SkillManifest>(text, "SkillManifest");
}
Result<PluginManifest> parse_plugin_manifest(std::string_view text) {
  return parse_manifest<PluginManifest>(text, "PluginManifest");
}
std::string skill_manifest_json(const SkillManifest& manifest) { return json_record_text(manifest); }
std::string plugin_manifest_json(const PluginManifest& manifest) { return json_record_text(manifest); }

Result<SkillManifest> read_skill_package(const fs::path& dir) {
  const fs::path json = dir / "skill.json";
  std::error_code ec;
  if (fs::is_regular_file(json, ec)) {
    auto text = read_utf8_file(json);
    if (!text) return std::move(text).error();
    auto manifest = parse_skill_manifest(*text);
    if (!manifest) return manifest_error(kInvalidSkillManifest, json, manifest.error());
    // The agent reads SKILL.md alone: beside it, the skill goes by the name the agent gives it
    // (the front matter's, else the folder's in the view, which is the id).
    const fs::path md = dir / "SKILL.md";
    if (fs::is_regular_file(md, ec)) {
      if (auto md_text = read_utf8_file(md)) {
        const SkillFrontmatterSummary front = parse_simple_frontmatter(*md_text);
        manifest->name = front.name ? *front.name : manifest->id;
      }
    }
    return manifest;
  }
  if (fs::is_regular_file(dir / "SKILL.md", ec)) return read_skill_md_package(dir, {});
  return fail_plain(std::string(kSkillDirectoryMissingManifest) + dir.string());
}

Result<SkillManifest> read_skill_md_package(const fs::path& dir,
                                            const std::vector<std::string>& extra_tags) {
  const fs::path file = dir / "SKILL.md";
  auto text = read_utf8_file(file);
  if (!text) return manifest_error(kFailedToReadLegacySkill, file, text.error());

  SkillManifest m;
  m.id = folder_name_text(dir).value_or("legacy-skill");
  m.name = m.id;  // what the agent calls a skill whose front matter names none
  m.version = "1.0.0";
  m.tags.push_back("legacy");
  m.tags.insert(m.tags.end(), extra_tags.begin(), extra_tags.end());
  m.entrypoint = "SKILL.md";

  if (const auto block = dashed_front_matter(*text)) {
    const std::vector<std::string_view> lines = block_lines(*block);
    for (std::size_t i = 0; i < lines.size();) {
      const auto kv = split_key_line(lines[i]);
      ++i;
      if (!kv) continue;
      if (is_block_indicator(kv->raw)) {
        std::string value = read_block(lines, i, kv->raw.front());
        if (value.empty()) continue;
        if (kv->key == "name") m.name = std::move(value);
        else if (kv->key == "description") m.description = std::move(value);
        continue;
      }
      const std::string_view value = plain_value(kv->raw);
      if (value.empty()) continue;
      if (kv->key == "name") m.name = std::string(value);
      else if (kv->key == "version") m.version = std::string(value);
      else if (kv->key == "description") m.description = std::string(value);
      else if (kv->key == "type") m.tags.emplace_back(value);
      else if (kv->key == "tags") {
        for (std::string& tag : parse_front_matter_list(value)) m.tags.push_back(std::move(tag));
      }
    }
  }
  dedupe_tags_ignore_case(m.tags);
  return m;
}

Result<PluginManifest> read_plugin_manifest(const fs::path& dir) {
  const fs::path json = dir / "plugin.json";
  auto text = read_utf8_file(json);
  if (!text) return std::move(text).error();
  auto manifest = parse_plugin_manifest(*text);
  if (!manifest) return manifest_error(kInvalidPluginManifest, json, manifest.error());
  return manifest;
}

Status validate_plugin_manifest_id(std::string_view id) {
  Status rule = db::validate_runtime_resource_id(id);
  if (!rule) return fail_plain(std::string(kPluginManifestIdPrefix) + rule.error().text());
  return {};
}

Status validate_skill_manifest(const SkillManifest& manifest) {
  if (Status id = validate_plugin_manifest_id(manifest.id); !id) {
    log_target("extensions")->debug("{} cause={}", kInvalidSkillManifestId, id.error().text());
    return fail_plain(std::string(kInvalidSkillManifestId));
  }
  if (is_blank(manifest.name)) return fail_plain(std::string(kSkillNameRequired));
  if (is_blank(manifest.version)) return fail_plain(std::string(kSkillVersionRequired));
  return {};
}

Status validate_plugin_manifest(const PluginManifest& manifest) {
  if (Status id = validate_plugin_manifest_id(manifest.id); !id) return id;
  if (is_blank(manifest.name)) return fail_plain(std::string(kPluginNameRequired));
  if (is_blank(manifest.version)) return fail_plain(std::string(kPluginVersionRequired));
  if (manifest.capabilities.empty()) return fail_plain(std::string(kPluginCapabilitiesRequired));
  return {};
}

Result<std::vector<fs::path>> find_skill_directories(const fs::path& root) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(root, ec);
  std::vector<fs::path> out;
  if (ec || !fs::exists(st)) return out;
  Status walked = collect_skill_dirs(root, 0, out);
  if (!walked) return std::move(walked).error();
  return out;
}

}  // namespace corvane::services::extensions
