// Fifteen realistic ways a credential turns up in what a tool prints or a user types, each with
// the part that must never be stored, logged, pushed or exported. One table
// (tests/fixtures/redaction/secret-forms.json) for every path, the end-to-end suite's included,
// so a path that loses one form while the others keep it shows at once.
#pragma once

#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/source_dir.h"

namespace corvane::test {

struct SecretForm {
  std::string name;
  std::string text;    // as it stands in a tool's output or a prompt
  std::string secret;  // what must not survive
};

// Test names and failures show the form by its name.
inline void PrintTo(const SecretForm& f, std::ostream* os) { *os << f.name; }

inline const std::vector<SecretForm>& secret_forms() {
  static const std::vector<SecretForm> forms = [] {
    std::vector<SecretForm> out;
    std::ifstream in(corvane::source_dir() + "/tests/fixtures/redaction/secret-forms.json");
    const nlohmann::json table = nlohmann::json::parse(in, nullptr, false);
    if (table.is_array())
      for (const auto& f : table)
        out.push_back({f.value("name", ""), f.value("text", ""), f.value("secret", "")});
    return out;
  }();
  return forms;
}

}  // namespace corvane::test
