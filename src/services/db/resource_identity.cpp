/*
 * Decides whether an id can serve as a resource's folder name, and finds a stored id that would
 * fall on the same folder. Validation first looks for blank text and forbidden characters, then
 * for reserved Windows device names. check_runtime_resource_identity validates before it reads the
 * registry, so stored rows are compared only with an id that passed, and it compares them through
 * runtime_id_case_key. Nothing here writes, and failures come back as Error values for the caller
 * to pass on.
 */
#include "services/db/resource_identity.h"

#include <unicode/uchar.h>

#include <array>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/text.h"
#include "services/redaction/redactor.h"

namespace corvane::services::db {

namespace {

Error invalid_id_error(std::string_view id) {
  return Error(std::string(kInvalidResourceId),
               fmt::format("资源 ID {} 不是本平台可安全映射的目录名 (safe directory name)；"
                           "请通过资源管理修正来源清单后重新导入，或明确停用该历史资源",
                           diagnostic_resource_label(id)));
}

bool is_device_name(std::string_view id) {
  // Windows reserves these names whatever extension follows, so only the text before the first dot
  // counts, without its trailing blanks: "con .txt" gives "con ", then "con", then the reserved
  // "CON". An id without a dot is tested whole.
  std::string_view stem = id.substr(0, id.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  if (stem.size() < 3) return false;
  std::string upper;
  for (char c : stem) upper.push_back(ascii_upper(c));
  static constexpr std::array<std::string_view, 6> kPlain = {"CON", "PRN", "AUX", "NUL",
                                                              "CONIN$", "CONOUT$"};
  for (std::string_view name : kPlain)
    if (upper == name) return true;
  if (upper.size() < 4) return false;
  const std::string_view head = std::string_view(upper).substr(0, 3);
  if (head != "COM" && head != "LPT") return false;
  const std::string_view tail = std::string_view(upper).substr(3);
  if (tail.size() == 1 && tail[0] >= '1' && tail[0] <= '9') return true;
  // The superscript digits ¹, ² and ³ count as port numbers too. They take two bytes each in
  // UTF-8, so the one-byte test above misses them. "COM0" and "COM10" are ordinary names here.
  return tail == "\u00b9" || tail == "\u00b2" || tail == "\u00b3";
}

bool breaks_character_rules(std::string_view id) {
  bool meaningful = false;  // a character that is neither white space nor a dot
  for (std::size_t i = 0; i < id.size();) {
    Utf8Scalar ch = decode_utf8(id, i);
    i += ch.length;
    if (ch.cp != U'.' && !is_unicode_space(ch.cp)) meaningful = true;
  }
  if (!meaningful) return true;
  for (char c : id)
    if (c == '/' || c == '\\' || c == ':' || c == '\0') return true;
  if (id == "." || id == "..") return true;
  // back() needs a non-empty id; an empty one has already left at the test for a meaningful
  // character.
  if (id.back() == ' ' || id.back() == '.') return true;
  for (char c : id) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20) return true;
    if (c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*') return true;
  }
  return false;
}

}  // namespace

std::u32string runtime_id_case_key(std::string_view id) {
  std::u32string out;
  out.reserve(id.size());
  for (std::size_t i = 0; i < id.size();) {
    Utf8Scalar ch = decode_utf8(id, i);
    i += ch.length;
    out.push_back(static_cast<char32_t>(u_toupper(static_cast<UChar32>(ch.cp))));
  }
  return out;
}

Status validate_runtime_resource_id(std::string_view id) {
  if (trim(id).empty() || breaks_character_rules(id) || is_device_name(id))
    return invalid_id_error(id);
  return {};
}

bool runtime_ids_equal_ignore_case(std::string_view a, std::string_view b) {
  return runtime_id_case_key(a) == runtime_id_case_key(b);
}

Error mapping_conflict_error(std::string_view kind, std::string_view stored_id,
                             std::string_view id) {
  return Error(std::string(kMappingConflict),
               fmt::format("{} 资源 ID {} 与 {} 映射到同一目录；未更改或略过资源。"
                           "请在资源管理中明确停用其中一项，再重新准备会话",
                           kind, diagnostic_resource_label(stored_id),
                           diagnostic_resource_label(id)));
}

Status check_runtime_resource_identity(Connection& conn, std::string_view kind,
                                       std::string_view id, bool enabled_only) {
  if (kind != "skill" && kind != "plugin") return {};
  if (auto valid = validate_runtime_resource_id(id); !valid) return valid;
  std::optional<std::string> conflict;
  Status s =
      conn.for_each("SELECT id FROM extension_resources WHERE kind=?1 AND (?2=0 OR enabled=1)",
                    {kind, enabled_only}, [&](const db::Row& row) -> Status {
                      // Once a conflict is found the remaining rows are passed over with success,
                      // which keeps the first one for the message.
                      if (conflict) return {};
                      auto stored = row.text(0);
                      if (!stored) return std::move(stored).error();
                      // An identical id is the resource's own row, as when it is saved again, and
                      // is no conflict. With "Foo" stored, "foo" is one.
                      if (*stored != id && runtime_ids_equal_ignore_case(*stored, id))
                        conflict = std::move(*stored);
                      return {};
                    });
  if (!s) return s;
  if (conflict) return mapping_conflict_error(kind, *conflict, id);
  return {};
}

}  // namespace corvane::services::db
