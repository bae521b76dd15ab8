// libFuzzer target for the compaction readers: a stored operation, a stored maintenance record
// and the agent's compaction notification. Any input gives a record or an error, never a
// crash; what a reader accepts is written and read back to an equal record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json_strict.h"
#include "services/run_records/compaction_records.h"

namespace {

namespace cs = corvane::services::compaction;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

template <class T>
void round_trip(const nlohmann::json& value) {
  auto read = T::read_json(value);
  if (!read) return;
  auto again = T::from_json_text(read->to_json_text());
  check(again.ok() && *again == *read);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = corvane::parse_json_strict(text);
  if (!value) return 0;
  round_trip<cs::CompactionOperation>(*value);
  round_trip<cs::CompactionMaintenance>(*value);
  (void)cs::CompactionNotification::read_json(*value);
  (void)cs::CompactionEventKind::read_json(*value);
  if (value->is_object() && value->contains("event")) {
    (void)cs::CompactionEventKind::read_json((*value)["event"]);
  }
  return 0;
}
