// The wire forms of the extension records: what their readers take and refuse, the order and
// nulls they are written with, the array forms, and the inline list of legacy front matter.
#include <gtest/gtest.h>

#include "core/json_strict.h"
#include "core/json_write.h"
#include "core/record_codec.h"
#include "services/db/registry_records.h"

namespace corvane::services {
namespace registry_records_test {

template <class T>
Result<T> read(const char* text) {
  return read_json_text<T>(text);
}

TEST(ExtensionRecords, PermissionRequestsReadStrictlyAndWriteEveryKey) {
  auto extra = read<ExtensionPermissionRequest>(
      R"({"kind":"network","scope":"*","access":"read","granted":true,"note":"x"})");
  ASSERT_TRUE(extra.ok()) << extra.error().message;
  EXPECT_EQ(extra->kind, ExtensionPermissionKind::network);
  EXPECT_FALSE(extra->reason);
  EXPECT_EQ(json_record_text(*extra), R"({"kind":"network","scope":"*","access":"read","reason":null,"granted":true})");

  EXPECT_EQ(read<ExtensionPermissionRequest>(R"({"kind":"disk","scope":"*","access":"r","granted":true})")
                .error()
                .message.rfind("unknown variant `disk`", 0),
            0u);
  EXPECT_FALSE(read<ExtensionPermissionRequest>(R"({"kind":"tool","scope":"*","access":"r"})").ok())
      << "granted is required";
  EXPECT_FALSE(
      read<ExtensionPermissionRequest>(R"({"kind":"tool","kind":"tool","scope":"*","access":"r","granted":true})")
          .ok())
      << "a key given twice";

  auto dep = read<ExtensionDependencyStatus>(R"(["skill","s1",true,false,null])");
  ASSERT_TRUE(dep.ok()) << dep.error().message;
  EXPECT_EQ(json_record_text(*dep), R"({"kind":"skill","id":"s1","required":true,"satisfied":false,"message":null})");
}

TEST(ExtensionRecords, ManifestArrayFormsAndTheirShortForms) {
  auto plugin = read<PluginManifest>(R"(["p","P","1.0",null,["c"],null])");
  ASSERT_TRUE(plugin.ok()) << plugin.error().message;
  EXPECT_TRUE(plugin->permissions.empty());
  EXPECT_FALSE(plugin->dependencies);
  EXPECT_EQ(json_record_text(*plugin),
            R"({"id":"p","name":"P","version":"1.0","description":null,"capabilities":["c"],"entrypoint":null,)"
            R"("dependencies":null,"permissions":[],"lifecycle":null})");
  EXPECT_FALSE(read<PluginManifest>(R"(["p","P","1.0",null,["c"]])").ok()) << "the first six are required";
  EXPECT_FALSE(read<SkillManifest>(R"(["s","S","1.0",null,[]])").ok()) << "all six positions of a skill";
  auto full = read<PluginManifest>(R"({"id":"p","name":"P","version":"1","capabilities":[],
      "dependencies":{"appVersion":">=3","skills":[{"id":"a","required":true}],"mcpServers":[],"plugins":[]},
      "lifecycle":{"activate":"on"}})");
  ASSERT_TRUE(full.ok()) << full.error().message;
  EXPECT_EQ(full->dependencies->skills, (std::vector<PluginDependencyRef>{{"a", std::nullopt, true}}));
  EXPECT_EQ(full->lifecycle->activate, "on");

  auto search = read<SkillSearchRequest>(R"({"tags":["x"]})");
  ASSERT_TRUE(search.ok()) << search.error().message;
  EXPECT_FALSE(search->query);
}

TEST(ExtensionRecords, FrontMatterInlineLists) {
  EXPECT_EQ(parse_front_matter_list(R"( ["a", 'b',, c] )"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(parse_front_matter_list(""), std::vector<std::string>{});
  EXPECT_EQ(parse_front_matter_list("[[ ]]"), std::vector<std::string>{});
  EXPECT_EQ(parse_front_matter_list("single"), (std::vector<std::string>{"single"}));
}

}  // namespace registry_records_test
}  // namespace corvane::services
