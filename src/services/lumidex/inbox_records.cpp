#include "services/lumidex/inbox_records.h"

#include "core/json_strict.h"
#include "core/json_write.h"

namespace corvane::lumidex {

using nlohmann::json;

Result<std::uint64_t> PositiveRevision::read(const json& v) {
  auto n = get_u64(v);
  if (!n) return std::move(n).error();
  if (*n == 0) return json_invalid_value(v, "a revision from 1");
  return *n;
}

Result<LumidexPushPayload> LumidexPushPayload::read_json(const json& v) {
  if (!v.is_object()) return json_invalid_type(v, "struct LumidexPushPayload");
  auto id = v.find("interactionId");
  if (id == v.end()) return json_missing_field("interactionId");
  auto text = get_string(*id);
  if (!text) return std::move(text).error();
  // The forms are read from the whole object: neither has an `interactionId` member, and both
  // ignore keys they do not have, so the flattened key needs no copy without it.
  LumidexPushPayload out;
  out.interaction_id = std::move(*text);
  if (auto version = v.find("version"); version != v.end()) {
    if (auto n = PositiveRevision::read(*version)) {
      out.details = PushHint{*n};
      return out;
    }
  }
  auto legacy = read_json_record<PushLegacy>(v);
  if (!legacy) return Error::plain(std::string(kNoPushVariant));
  out.details = std::move(*legacy);
  return out;
}

void LumidexPushPayload::write(std::string& out) const {
  out += "{\"interactionId\":";
  append_json_quoted(out, interaction_id);
  if (const auto* hint = std::get_if<PushHint>(&details)) {
    out += ",\"version\":";
    append_json_value(out, hint->version);
  } else {
    append_json_members(out, std::get<PushLegacy>(details));
  }
  out += '}';
}

nlohmann::ordered_json LumidexPushPayload::to_value() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["interactionId"] = interaction_id;
  if (const auto* hint = std::get_if<PushHint>(&details))
    o["version"] = hint->version;
  else
    add_json_members(o, std::get<PushLegacy>(details));
  return o;
}

Result<InboxResponse> read_inbox_response(std::string_view text) {
  auto value = parse_json_strict(text);
  if (!value) return std::move(value).error();
  return read_json_record<InboxResponse>(*value);
}

Result<LumidexPushEvent> read_push_event(const json& value) { return read_json_record<LumidexPushEvent>(value); }

std::string interactions_text(const std::vector<LumidexHumanInteraction>& list) {
  std::string out;
  append_json_value(out, list);
  return out;
}

std::string push_event_text(const LumidexPushEvent& event) { return json_record_text(event); }

std::string lumidex_push_url(std::string_view api_base_url) {
  std::string url;
  if (api_base_url.starts_with("https://"))
    url = "wss://" + std::string(api_base_url.substr(8));
  else if (api_base_url.starts_with("http://"))
    url = "ws://" + std::string(api_base_url.substr(7));
  else
    url = std::string(api_base_url);
  while (url.ends_with('/')) url.pop_back();
  return url + "/me/push";
}

}  // namespace corvane::lumidex
