// libFuzzer target for the text redactor and the URL scrub: any input must come back as valid
// UTF-8 without a crash, and a key of a known format planted in the input must not survive.
// An object text the compact reader accepts must read back as it stands, and one whose
// redaction it proves a no-op must come out of the redaction of its value unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_strict.h"
#include "core/json_write.h"
#include "core/text.h"
#include "services/redaction/compact_json.h"
#include "services/redaction/redactor.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

constexpr std::string_view kPlanted = "ghp_Fz0Rq8Lw3Mx6Kp1Vn9Tb4Yc7Hd2Js5Ge";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string once = services::redact_diagnostic_text(text);
  check(is_valid_utf8(once));
  // A second pass may still change a text whose redaction made it valid JSON (rewritten with
  // sorted keys); its markers stay, which the unit tests check.
  check(is_valid_utf8(services::redact_diagnostic_text(once)));
  check(services::redact_result_text(text).size() <= once.size() + size + 16);

  const std::string url = services::scrub_url(from_utf8_lossy(text));
  check(is_valid_utf8(url));

  // The key after a blank, so that no letter of the input can extend it into a longer word;
  // the input before it may still open a private value or JSON that swallows it, which hides
  // it as well. Nothing follows it, so kept it would end the output (the input may hold the
  // same text itself, inside a word).
  const std::string planted =
      services::redact_diagnostic_text(std::string(text) + " " + std::string(kPlanted));
  check(!planted.ends_with(kPlanted));

  std::vector<services::CompactMember> members;
  if (services::read_compact_object(text, members)) {
    auto parsed = parse_json_strict(text);
    check(parsed && dump_compact(*parsed) == text);
    for (bool keep : {false, true})
      if (services::structured_json_kept(members, keep))
        check(services::redact_structured_json(*parsed, keep) == *parsed);
  }
  return 0;
}
