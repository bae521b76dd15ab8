// The metadata digest of resource folders and the runtime fingerprint over a real registry.
#include <sys/stat.h>
#include <sys/time.h>

#include "core/hash.h"
#include "services/db/db_test_util.h"
#include "services/db/registry_store.h"
#include "services/extensions/runtime_fingerprint.h"

namespace corvane::services::test {
namespace runtime_fingerprint_test {
namespace fs = std::filesystem;
using namespace extensions;
using corvane::test::ScopedEnv;
// The file with its missing folders.
void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  corvane::test::write_file(path, text);
}

std::string digest_of(const std::vector<RuntimeResourceRef>& refs) {
  RuntimeWork work;
  auto d = compute_resource_hash(refs, work);
  EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error().full_text());
  return d.ok() ? *d : "";
}

void set_mtime(const fs::path& p, time_t seconds) {
  timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::lutimes(p.c_str(), times), 0);
}

class ResourceHash : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path skill = dir.path() / "skill";
  void SetUp() override {
    write_file(skill / "SKILL.md", "one");
    set_mtime(skill / "SKILL.md", 1000);
    set_mtime(skill, 1000);
  }
  std::string now() { return digest_of({{"s", skill.string()}}); }
};

TEST_F(ResourceHash, FixedInputsGiveFixedDigests) {
  EXPECT_EQ(digest_of({}), sha256_hex(""));
  EXPECT_EQ(digest_of({{"x", std::nullopt}}), sha256_hex("xmissing-storage-path"));
  const fs::path gone = dir.path() / "gone";
  EXPECT_EQ(digest_of({{"x", gone.string()}}), sha256_hex("x" + gone.string() + sha256_hex("missing")));
  EXPECT_EQ(now(), now());
}

TEST_F(ResourceHash, MetadataChangesChangeTheDigestAndSameSizeRewritesDoNot) {
  const std::string before = now();
  write_file(skill / "SKILL.md", "two");  // same size
  set_mtime(skill / "SKILL.md", 1000);
  set_mtime(skill, 1000);
  EXPECT_EQ(now(), before);
  set_mtime(skill / "SKILL.md", 1001);
  const std::string touched = now();
  EXPECT_NE(touched, before);
  fs::rename(skill / "SKILL.md", skill / "skill.md");
  set_mtime(skill, 1000);
  const std::string recased = now();
  EXPECT_NE(recased, touched);
  fs::create_directory(skill / "empty");
  set_mtime(skill / "empty", 1000);
  set_mtime(skill, 1000);
  EXPECT_NE(now(), recased);
}

TEST_F(ResourceHash, ALinkContributesItsTargetWithoutBeingWalked) {
  const fs::path outside = dir.path() / "outside";
  write_file(outside / "a", "a");
  fs::create_symlink(outside, skill / "data");
  set_mtime(skill, 1000);
  const std::string linked = now();
  write_file(outside / "b", "b");  // inside the target: not walked
  EXPECT_EQ(now(), linked);
  // A storage path that is a link is resolved first and hashed as its target.
  fs::create_directory_symlink(skill, dir.path() / "alias");
  EXPECT_EQ(digest_of({{"s", (dir.path() / "alias").string()}}),
            digest_of({{"s", skill.string()}}));
}

TEST_F(ResourceHash, LegacyIdsChangeTheSkillsDigestAndCancellationStopsTheWalk) {
  RuntimeResourceSet set;
  set.skills = {{"s", skill.string()}};
  RuntimeWork work;
  const std::string plain = *compute_skill_resource_hash(set, work);
  EXPECT_EQ(plain, now());
  set.legacy_project_skill_ids = {"y", "x"};
  EXPECT_EQ(*compute_skill_resource_hash(set, work),
            sha256_hex("[\"" + plain + "\",[\"x\",\"y\"]]"));
  EXPECT_GT(work.nodes(), 0u);
  RuntimeWork cancelled;
  cancelled.cancel();
  EXPECT_TRUE(compute_resource_hash(set.skills, cancelled).error().is(kWorkCancelled));
}

TEST(McpDigest, OnlyEnabledServersCountInIdOrder) {
  EXPECT_EQ(mcp_servers_digest({}), sha256_hex("[]"));
  McpServerConfig a{"a", std::nullopt, true, "local", nlohmann::json{{"z", 1}, {"command", "x"}}, {}};
  McpServerConfig b{"b", std::nullopt, true, "local", nlohmann::json{{"url", "u"}}, {}};
  McpServerConfig off{"c", std::nullopt, false, "local", nlohmann::json{{"url", "v"}}, {}};
  const std::string digest = mcp_servers_digest({b, a, off});
  EXPECT_EQ(digest, sha256_hex(R"([["a",{"command":"x","z":1}],["b",{"url":"u"}]])"));
  off.spec = nlohmann::json{{"url", "w"}};
  a.display_name = "renamed";
  EXPECT_EQ(mcp_servers_digest({a, b, off}), digest);
}

class Fingerprint : public DbTest {
 protected:
  ScopedEnv home{"HOME", dir.path().string()};
  void add_skill(const std::string& id, const fs::path& folder) {
    sql("INSERT INTO extension_resources (id, kind, source, name, storage_path, enabled) VALUES ('" +
        id + "', 'skill', 'local', '" + id + "', '" + folder.string() + "', 1)");
  }
  RuntimeFingerprintParts parts(std::shared_ptr<RuntimeWork> work = nullptr) {
    auto p = await(runtime_fingerprint_parts(rt, *db, std::move(work)));
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().text());
    return p.ok() ? *p : RuntimeFingerprintParts{};
  }
};

TEST_F(Fingerprint, ADeletedSkillFolderDropsOutAndOnlyTheSkillsPartMoves) {
  const fs::path folder = dir.path() / "skills" / "x";
  write_file(folder / "SKILL.md", "x");
  const RuntimeFingerprintParts empty = parts();
  EXPECT_EQ(empty.mcp, sha256_hex("[]"));
  EXPECT_EQ(empty.skills, sha256_hex(""));
  add_skill("x", folder);
  add_skill("ghost", dir.path() / "skills" / "ghost");  // never existed: filtered out
  const RuntimeFingerprintParts with = parts();
  EXPECT_NE(with.skills, empty.skills);
  EXPECT_EQ(with.plugins, empty.plugins);
  EXPECT_EQ(with.mcp, empty.mcp);
  const std::string fp = *await(compute_runtime_fingerprint(rt, *db));
  EXPECT_EQ(fp, fingerprint_of_parts(with));
  EXPECT_EQ(fp.size(), 64u);
  fs::remove_all(folder);
  EXPECT_EQ(parts(), empty);
}

TEST_F(Fingerprint, ACancelledWorkEndsTheComputation) {
  add_skill("x", dir.path());
  auto work = std::make_shared<RuntimeWork>();
  work->cancel();
  auto p = await(runtime_fingerprint_parts(rt, *db, work));
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(p.error().is(kWorkCancelled));
}

}  // namespace runtime_fingerprint_test
}  // namespace corvane::services::test
