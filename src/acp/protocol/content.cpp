/*
 * Turns parsed JSON into the content, tool call and configuration records, and builds the text and
 * image blocks for prompts. Tagged records go through tag() first, and the string it returns picks
 * the reader for the rest. Readers nest: a ToolCall reads its list with lenient_list, which calls
 * ToolCallContent::read_json for each item, which calls ContentBlock::read_json for a nested
 * block. A strict reader holds its errors until finish(), so its values count only once finish()
 * has succeeded. Nothing is kept between calls, and pointers the helpers return point into the
 * input, which must outlive them.
 */
#include "acp/protocol/content.h"

namespace corvane::acp::protocol {

using nlohmann::json;
using nlohmann::ordered_json;

namespace read {

Meta meta(const json& object) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find("_meta");
  if (it == object.end() || !it->is_object()) return std::nullopt;
  return *it;
}

// The result points at the string inside `object`, so it is valid only while that value lives
// unchanged. An empty string still gives a non-null pointer; a number or null under the key gives
// nullptr.
const std::string* text_member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const json* required_raw(JsonObjectReader& r, std::string_view key) {
  const json* p = r.find(key);
  // The value is discarded: the strict read is made only so that `r` records the missing member.
  // Callers therefore check finish() before they dereference the returned pointer.
  if (!p) (void)r.required<json>(key);
  return p;
}

std::optional<json> raw(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return *it;
}

}  // namespace read

namespace {

// The `type` tag of a tagged record, or the error the strict reader gives.
Result<std::string> tag(const json& v, std::string_view record, std::string_view key = "type") {
  // A good tag costs one lookup and one copy. A value that is not an object, or a tag that is
  // absent or not a string, falls through to the strict reader, which words the error under the
  // name `record`.
  if (const std::string* t = read::text_member(v, key)) return *t;
  JsonObjectReader r(v, record);
  std::string t = r.required<std::string>(key);
  if (auto s = r.finish(); !s) return std::move(s).error();
  return t;
}

std::optional<Annotations> annotations_of(const json& v) {
  return read::lenient<Annotations>(v, "annotations");
}

// Kept by hand: text chunks are most of the agent's stream, and a well-formed one is read
// without a strict reader (it only names what is wrong with a broken one).
Result<TextContent> read_text(const json& v) {
  // Only `text` decides whether the block reads. With {"text":"hi","annotations":5} the text is
  // kept and the annotations are absent.
  if (const std::string* text = read::text_member(v, "text"))
    return TextContent{*text, annotations_of(v), read::meta(v)};
  JsonObjectReader r(v, "TextContent");
  TextContent c;
  c.text = r.required<std::string>("text");
  c.annotations = annotations_of(v);
  c.meta = read::meta(v);
  return r.finish(std::move(c));
}

// Kept by hand: the resource is one of two forms, tried in order, flattened into one record.
Result<EmbeddedResource> read_embedded(const json& v) {
  JsonObjectReader r(v, "EmbeddedResource");
  const json* resource_p = read::required_raw(r, "resource");
  // This has to come before the dereference below, since `resource_p` is null when the member is
  // absent.
  if (auto s = r.finish(); !s) return std::move(s).error();
  const json& resource = *resource_p;
  EmbeddedResource c;
  // Text contents first, then binary: the schema's order of the two forms.
  JsonObjectReader text(resource, "TextResourceContents");
  auto t = text.required<std::string>("text");
  auto uri = text.required<std::string>("uri");
  // The form is chosen by which members read, not by a tag. A resource with `uri`, `text` and
  // `blob` is taken as text and its blob is ignored; one with only `uri` and `blob` fails here and
  // is tried as binary.
  if (text.finish()) {
    c.text = std::move(t);
    c.uri = std::move(uri);
  } else {
    // A new reader, because the failure recorded by the text attempt must not count against the
    // binary one. When neither form reads, the caller gets the binary form's error.
    JsonObjectReader blob(resource, "BlobResourceContents");
    auto b = blob.required<std::string>("blob");
    auto buri = blob.required<std::string>("uri");
    if (auto s = blob.finish(); !s) return std::move(s).error();
    c.blob = std::move(b);
    c.uri = std::move(buri);
  }
  // `mimeType` and the first `_meta` belong to the inner resource, while the annotations and the
  // second `_meta` belong to the outer block. Both objects may carry `_meta`, so the two are
  // stored apart.
  c.mime_type = read::lenient<std::string>(resource, "mimeType");
  c.resource_meta = read::meta(resource);
  c.annotations = annotations_of(v);
  c.meta = read::meta(v);
  return c;
}

}  // namespace

// ---- content blocks ----------------------------------------------------------------------

Result<std::vector<std::string>> AudienceRoles::read(const json& v) {
  if (!v.is_array()) return json_invalid_type(v, "a sequence");
  std::vector<std::string> roles;
  for (const auto& item : v) {
    // The type test must precede get_ref, which throws when the item is not a string. For ["user",
    // 3, "system"] the result is ["user"]; order and duplicates are kept.
    if (!item.is_string()) continue;
    const auto& role = item.get_ref<const std::string&>();
    if (role == "assistant" || role == "user") roles.push_back(role);
  }
  return roles;
}

// Every member is lenient, so the record never fails but for not being an object.
Result<Annotations> Annotations::read_json(const json& v) { return read_json_record<Annotations>(v); }

std::string_view ContentBlock::type() const {
  // Indexed by the variant's active alternative, so the names must stand in the order of the
  // variant's types: a ResourceLink is alternative 3 and gives "resource_link". Reordering one
  // list means reordering the other.
  static constexpr std::string_view names[] = {"text", "image", "audio", "resource_link", "resource"};
  return names[value.index()];
}

const std::string* ContentBlock::text() const {
  if (auto* t = std::get_if<TextContent>(&value)) return &t->text;
  return nullptr;
}

Result<ContentBlock> ContentBlock::read_json(const json& v) {
  static constexpr std::string_view kTypes[] = {"text", "image", "audio", "resource_link", "resource"};
  auto t = tag(v, "ContentBlock");
  if (!t) return std::move(t).error();
  ContentBlock b;
  // Brings the differing result types of the five readers to one: an error passes through, a
  // record becomes the block's value. It moves `b` out, so it may run only once per call, which
  // the returning branches below ensure.
  auto put = [&b](auto r) -> Result<ContentBlock> {
    if (!r) return std::move(r).error();
    b.value = std::move(*r);
    return std::move(b);
  };
  if (*t == "text") return put(read_text(v));
  if (*t == "image") return put(read_json_record<ImageContent>(v));
  if (*t == "audio") return put(read_json_record<AudioContent>(v));
  if (*t == "resource_link") return put(read_json_record<ResourceLink>(v));
  if (*t == "resource") return put(read_embedded(v));
  return json_unknown_variant(*t, kTypes);
}

ordered_json text_block(std::string_view text) {
  // An ordered_json keeps insertion order, so `type` is written ahead of the payload.
  ordered_json b;
  b["type"] = "text";
  b["text"] = text;
  return b;
}

ordered_json image_block(std::string_view data, std::string_view mime_type) {
  ordered_json b;
  b["type"] = "image";
  b["data"] = data;
  b["mimeType"] = mime_type;
  return b;
}

// ---- tool calls --------------------------------------------------------------------------

std::string_view ToolCallContent::type() const {
  // Same rule as for ContentBlock: the order here must match the alternatives of ToolCallContent's
  // variant.
  static constexpr std::string_view names[] = {"content", "diff", "terminal", "session"};
  return names[value.index()];
}

// Kept by hand: a tagged union whose variants carry `_meta` beside a nested block.
Result<ToolCallContent> ToolCallContent::read_json(const json& v) {
  static constexpr std::string_view kTypes[] = {"content", "diff", "terminal", "session"};
  auto t = tag(v, "ToolCallContent");
  if (!t) return std::move(t).error();
  ToolCallContent c;
  if (*t == "content") {
    JsonObjectReader r(v, "Content");
    const json* block = read::required_raw(r, "content");
    if (auto s = r.finish(); !s) return std::move(s).error();
    auto b = ContentBlock::read_json(*block);
    // A nested block that does not read fails this item as a whole. In a tool call's list,
    // lenient_list then drops the item and keeps its neighbours.
    if (!b) return std::move(b).error();
    c.value = ToolCallContentBlock{std::move(*b), read::meta(v)};
    return c;
  }
  if (*t == "diff") {
    JsonObjectReader r(v, "Diff");
    ToolCallDiff d;
    d.path = r.required<std::string>("path");
    d.new_text = r.required<std::string>("newText");
    // Read outside the strict reader, so an absent, null or ill-typed `oldText` leaves the field
    // empty without failing the diff.
    d.old_text = read::lenient<std::string>(v, "oldText");
    d.meta = read::meta(v);
    if (auto s = r.finish(); !s) return std::move(s).error();
    c.value = std::move(d);
    return c;
  }
  if (*t == "terminal") {
    JsonObjectReader r(v, "Terminal");
    ToolCallTerminal term{r.required<std::string>("terminalId"), read::meta(v)};
    if (auto s = r.finish(); !s) return std::move(s).error();
    c.value = std::move(term);
    return c;
  }
  if (*t == "session") {
    JsonObjectReader r(v, "SessionReference");
    ToolCallSession ref{r.required<std::string>("sessionId"), read::meta(v)};
    if (auto s = r.finish(); !s) return std::move(s).error();
    c.value = std::move(ref);
    return c;
  }
  return json_unknown_variant(*t, kTypes);
}

// Tool calls and their updates are kept by hand: they come with every step of the stream, and
// a well-formed one is read without a strict reader (it only names a missing member).
Result<ToolCall> ToolCall::read_json(const json& v) {
  ToolCall c;
  const std::string* id = read::text_member(v, "toolCallId");
  const std::string* title = read::text_member(v, "title");
  if (!id || !title) {
    JsonObjectReader r(v, "ToolCall");
    (void)r.required<std::string>("toolCallId");
    (void)r.required<std::string>("title");
    // error() is taken without a check because the branch is entered only when one of the two
    // members is absent or not a string, which makes finish() fail. A member added to the
    // condition above must be read here too, or that no longer holds.
    return std::move(r.finish()).error();
  }
  c.tool_call_id = *id;
  c.title = *title;
  c.name = read::lenient<std::string>(v, "name");
  // A kind that does not read leaves the field absent; it is not mapped to ToolKind::Other. The
  // status below behaves the same way.
  c.kind = read::lenient<ToolKind>(v, "kind");
  c.status = read::lenient<ToolCallStatus>(v, "status");
  // A new call has no earlier state to keep, so a missing list and an empty one both become an
  // empty vector.
  c.content = read::lenient_list<ToolCallContent>(v, "content").value_or(std::vector<ToolCallContent>{});
  c.locations =
      read::lenient_list<ToolCallLocation>(v, "locations").value_or(std::vector<ToolCallLocation>{});
  c.raw_input = read::raw(v, "rawInput");
  c.raw_output = read::raw(v, "rawOutput");
  c.meta = read::meta(v);
  return c;
}

Result<ToolCallUpdate> ToolCallUpdate::read_json(const json& v) {
  ToolCallUpdate c;
  const std::string* id = read::text_member(v, "toolCallId");
  if (!id) {
    JsonObjectReader r(v, "ToolCallUpdate");
    (void)r.required<std::string>("toolCallId");
    return std::move(r.finish()).error();
  }
  c.tool_call_id = *id;
  c.title = read::lenient<std::string>(v, "title");
  c.name = read::lenient<std::string>(v, "name");
  c.kind = read::lenient<ToolKind>(v, "kind");
  c.status = read::lenient<ToolCallStatus>(v, "status");
  // Kept optional, unlike in ToolCall: an absent or null `content` gives nothing, while [] gives a
  // present, empty list. A list in which no item reads also comes out present and empty.
  c.content = read::lenient_list<ToolCallContent>(v, "content");
  c.locations = read::lenient_list<ToolCallLocation>(v, "locations");
  // Unlike the lenient members, an explicit null counts as present here and is stored as a JSON
  // null.
  c.raw_input = read::raw(v, "rawInput");
  c.raw_output = read::raw(v, "rawOutput");
  c.meta = read::meta(v);
  return c;
}

// ---- plans, commands, modes, configuration -----------------------------------------------

Result<std::string> InputHint::read(const json& v) {
  // Fails for an input without a string `hint`. AvailableCommand declares this member lenient, so
  // the command itself still reads and only its hint is absent.
  if (auto hint = read::lenient<std::string>(v, "hint")) return std::move(*hint);
  return Error::plain("the input has no hint");
}

// The kind picks the members (a boolean's or a select's) and a select's options are flat or
// grouped, whichever reads: rules a declaration of the members cannot say.

Result<SessionConfigOption> SessionConfigOption::read_json(const json& v) {
  static constexpr std::string_view kTypes[] = {"select", "boolean"};
  JsonObjectReader r(v, "SessionConfigOption");
  SessionConfigOption o;
  o.id = r.required<std::string>("id");
  o.name = r.required<std::string>("name");
  o.type = r.required<std::string>("type");
  // The members common to both kinds are settled first, so a missing `id` is reported before an
  // unknown `type`.
  if (auto s = r.finish(); !s) return std::move(s).error();
  o.description = read::lenient<std::string>(v, "description");
  o.category = read::lenient<std::string>(v, "category");
  o.meta = read::meta(v);
  if (o.type == "boolean") {
    // `currentValue` is a bool here and a string for a select, so each kind reads it with its own
    // reader into its own field. The select fields stay empty on this path.
    JsonObjectReader b(v, "SessionConfigBoolean");
    o.current_bool = b.required<bool>("currentValue");
    if (auto s = b.finish(); !s) return std::move(s).error();
    return o;
  }
  if (o.type != "select") return json_unknown_variant(o.type, kTypes);
  JsonObjectReader s(v, "SessionConfigSelect");
  o.current_value = s.required<std::string>("currentValue");
  const json* options_p = read::required_raw(s, "options");
  if (auto st = s.finish(); !st) return std::move(st).error();
  const json& options = *options_p;
  // Checked before the two attempts so that a value that is no list gets one clear error.
  if (!options.is_array()) return json_invalid_type(options, "a sequence");
  // Ungrouped when every item reads as an option, else grouped.
  auto flat = JsonRead<std::vector<ConfigSelectOption>>::read(options);
  // One item that is not an option rejects the flat form: [{"group":"g","name":"G","options":[]}]
  // has no `value`, so it goes on to the grouped read. An empty list stays flat, with both vectors
  // empty.
  if (flat) {
    o.options = std::move(*flat);
    return o;
  }
  auto grouped = JsonRead<std::vector<ConfigSelectGroup>>::read(options);
  // When neither form reads, as with a list mixing options and groups, the error returned is that
  // of the flat attempt.
  if (!grouped) return std::move(flat).error();
  o.groups = std::move(*grouped);
  return o;
}

}  // namespace corvane::acp::protocol
