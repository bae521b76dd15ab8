// libFuzzer target for the strict JSON reader: any input must give a value or an error,
// never a crash, and what it accepts must survive writing and reading back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_strict.h"
#include "core/json_write.h"
#include "core/text.h"

namespace {

using corvane::JsonObjectReader;
using corvane::JsonRecordForm;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

// Exercises the typed readers on every value of the tree; they may fail, never crash.
void read_everything(const nlohmann::json& root) {
  static constexpr std::string_view kVariants[] = {"a", "b", "c"};
  std::vector<const nlohmann::json*> pending{&root};
  while (!pending.empty()) {
    const nlohmann::json* v = pending.back();
    pending.pop_back();
    (void)corvane::get_u64(*v);
    (void)corvane::get_i64(*v);
    (void)corvane::get_u32(*v);
    (void)corvane::get_f64(*v);
    (void)corvane::get_bool(*v);
    (void)corvane::get_string(*v);
    (void)corvane::read_variant(*v, kVariants);
    (void)corvane::json_unexpected(*v);
    (void)corvane::read_json<std::vector<std::optional<std::int32_t>>>(*v);
    (void)corvane::read_json<std::map<std::string, nlohmann::json>>(*v);
    JsonObjectReader r(*v, "Fuzz", JsonRecordForm::object_or_array);
    (void)r.required<std::string>("a");
    (void)r.optional<std::uint64_t>("b");
    (void)r.defaulted<bool>("c", false);
    (void)r.required<std::vector<std::int64_t>>("d");
    r.deny_unknown();
    const auto status = r.finish();
    if (!status) check(!status.error().message.empty());
    if (v->is_array() || v->is_object())
      for (const auto& child : *v) pending.push_back(&child);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto sorted = corvane::parse_json_strict(text);
  auto ordered = corvane::parse_ordered_json_strict(text);
  check(sorted.ok() == ordered.ok());
  if (!sorted.ok()) {
    check(!sorted.error().message.empty());
    check(sorted.error().message == ordered.error().message);
  } else {
    const std::string compact = corvane::dump_compact(*ordered);
    auto again = corvane::parse_ordered_json_strict(compact);
    check(again.ok());
    check(*again == *ordered);
    check(corvane::dump_compact(*again) == compact);
    check(corvane::canonical_json_text(*ordered) == corvane::dump_compact(*sorted));
    auto pretty = corvane::parse_json_strict(corvane::dump_pretty(*sorted));
    check(pretty.ok() && *pretty == *sorted);
    read_everything(*sorted);
  }

  auto prefix = corvane::parse_json_prefix(text);
  if (prefix.ok()) {
    check(prefix->end <= size);
    auto whole = corvane::parse_json_strict(text.substr(0, prefix->end));
    check(whole.ok() && *whole == prefix->value);
  }

  const std::string clean = corvane::from_utf8_lossy(text);
  check(corvane::is_valid_utf8(clean));
  check(corvane::char_count(clean) == corvane::char_count(text));
  return 0;
}
