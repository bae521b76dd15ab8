// The endpoint store against a real database: saves with their key and default rules, the
// optimistic catalogue refresh, and hand edits of the catalogue.
#include <gtest/gtest.h>

#include "services/db/database.h"
#include "services/db/db_test_util.h"
#include "services/endpoints/endpoint_store.h"
#include "services/endpoints/model_catalog.h"
#include "services/endpoints/model_fixture.h"

#include <thread>

namespace corvane::services::endpoints {
namespace {

using fixtures::model;

// Each case drives the store's free functions as a job on the real database and then reads the row
// back to compare. The builder gives a record with an active m1, an inactive m2 and m1 as both
// defaults, so a case changes just the fields it is about. An empty id makes the store create an
// endpoint, while a given id writes that row. A refresh also needs a snapshot read earlier with
// stored(), which lets a case change or delete the row in between.
ApiEndpoint endpoint(std::string id, std::string key = "sk-plain") {
  ApiEndpoint e;
  e.id = std::move(id);
  e.name = "E";
  e.url = "https://api.example.test";
  e.api_key = std::move(key);
  e.status = "unverified";
  e.models = {model("m1"), model("m2", 100, false)};
  e.default_model = "m1";
  e.default_subagent_model = "m1";
  return e;
}

class EndpointStore : public test::DbTest {
 protected:
  // The job holds its own copy of the codec pointer and owns the endpoint. It is mutable because a
  // const lambda could not move the endpoint on into save_endpoint.
  Result<SavedEndpoint> save(ApiEndpoint e, bool as_default = false) {
    auto codec = db->credentials_ptr();
    return await(db->run([codec, e = std::move(e), as_default](db::Connection& c) mutable {
      return save_endpoint(c, *codec, std::move(e), as_default);
    }));
  }
  // The api_key in the result is the column's text, so it must be decoded before it is compared
  // with a plain key. A missing row and a failed read both give nullopt, but the failed read also
  // fails the test.
  std::optional<ApiEndpoint> stored(const std::string& id) {
    auto r = await(db->run([id](db::Connection& c) { return find_endpoint(c, id); }));
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::nullopt;
  }
  // snap is the endpoint as it was when discovery began. The store compares it with the current
  // row before it writes.
  Result<CatalogueRefresh> refresh(const ApiEndpoint& snap, std::vector<ApiModel> found) {
    return await(db->run([snap, found](db::Connection& c) mutable {
      return apply_discovered_models(c, snap, std::move(found));
    }));
  }
  std::string setting(const std::string& key) {
    return sql_text("SELECT value FROM settings WHERE key = '" + key + "'");
  }
};

TEST_F(EndpointStore, SaveKeepsStoredKeyAndEncodesNewOnes) {
  auto first = save(endpoint("", "sk-secret-1"));
  ASSERT_TRUE(first.ok()) << first.error().message;
  const std::string id = first->endpoint.id;
  EXPECT_EQ(id.size(), 36u);
  // Creating an endpoint counts as a runtime change.
  EXPECT_TRUE(first->runtime_changed);
  auto row = stored(id);
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->api_key.starts_with("cvenc:v2:"));
  EXPECT_EQ(db->credentials().decode(row->api_key), "sk-secret-1");
  EXPECT_EQ(sql_i64("SELECT COUNT(*) FROM api_endpoints WHERE encrypted_api_key LIKE '%sk-secret%'"), 0);

  // Empty and masked keys keep the stored one; nothing that matters changed.
  for (const char* shown : {"", "sk-s••••••••et-1"}) {
    // Each round sends what a form would send back for an untouched key: nothing, or the masked
    // text. The new name rides along to show that a rename alone is no runtime change.
    ApiEndpoint again = endpoint(id, shown);
    again.name = "renamed";
    auto r = save(again);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_FALSE(r->runtime_changed) << shown;
    // Compares the encoded text, not the decoded key, so the column itself must be unchanged.
    EXPECT_EQ(stored(id)->api_key, row->api_key);
  }
  // A new key is a change that matters.
  auto changed = save(endpoint(id, "sk-secret-2"));
  ASSERT_TRUE(changed.ok());
  EXPECT_TRUE(changed->runtime_changed);
  EXPECT_EQ(db->credentials().decode(stored(id)->api_key), "sk-secret-2");
}

TEST_F(EndpointStore, SaveRefusalsWriteNothing) {
  // With no id there is no stored key to fall back on, so an empty key is refused.
  auto no_key = save(endpoint("", ""));
  ASSERT_FALSE(no_key.ok());
  EXPECT_EQ(no_key.error().text(), kApiKeyRequired);
  // A caller-chosen id that is not stored yet may come without a key.
  EXPECT_TRUE(save(endpoint("chosen", "")).ok());

  // The row and the old setting exist before the refused saves, so a write that happened before
  // the refusal would show.
  ASSERT_TRUE(save(endpoint("e1")).ok());
  sql("INSERT INTO settings (key, value) VALUES ('defaultModel', 'before')");
  // The three refusals differ: no default at all, a model that is listed but inactive, and one
  // that is not listed.
  for (std::string def : {"", "m2", "unknown"}) {
    ApiEndpoint e = endpoint("e1");
    e.name = "must not be saved";
    e.default_model = def;
    auto r = save(e, true);
    ASSERT_FALSE(r.ok()) << def;
    EXPECT_EQ(r.error().text(), kDefaultModelUnavailable);
    // The rename belongs to the same refused save, so the endpoint row and the settings must both
    // stay as they were.
    EXPECT_EQ(stored("e1")->name, "E");
    EXPECT_EQ(setting("defaultModel"), "before");
    EXPECT_EQ(setting("defaultEndpointId"), "<none>");
  }
  ASSERT_TRUE(save(endpoint("e1"), true).ok());
  EXPECT_EQ(setting("defaultModel"), "m1");
  EXPECT_EQ(setting("defaultEndpointId"), "e1");
}

TEST_F(EndpointStore, ProtocolChangeKeepsOnlyManualModelsAndOrderStays) {
  ApiEndpoint e = endpoint("e1");
  e.models.push_back(model("hand", 5, true, "manual"));
  ASSERT_TRUE(save(e).ok());
  ASSERT_TRUE(save(endpoint("e2")).ok());
  // m1 and m2 have source "auto" and belong to the old protocol's catalogue, so this save drops
  // them. Only "hand" is "manual" and stays.
  e.protocol = "openai";
  auto r = save(e);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->endpoint.models.size(), 1u);
  EXPECT_EQ(r->endpoint.models[0].id, "hand");
  auto all = await(db->list_api_endpoints());
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  // e1 was saved again after e2, so an order by last save would put e2 first.
  EXPECT_EQ((*all)[0].id, "e1");  // first created_at kept
}

TEST_F(EndpointStore, LegacyPlainStoredKeyIsEncodedOnNextSave) {
  ASSERT_TRUE(save(endpoint("e1")).ok());
  sql("UPDATE api_endpoints SET encrypted_api_key = 'plain-old' WHERE id = 'e1'");
  // The empty key means "keep the stored one", and here the stored one has no encoding yet.
  auto r = save(endpoint("e1", ""));
  ASSERT_TRUE(r.ok());
  // Every field sent is the same as before. The key's change from plain to encoded text is enough
  // to count.
  EXPECT_TRUE(r->runtime_changed);
  EXPECT_EQ(db->credentials().decode(stored("e1")->api_key), "plain-old");
}

TEST_F(EndpointStore, RefreshMergesAndSetsEmptyDefaults) {
  ApiEndpoint e = endpoint("e1");
  e.default_model = "";
  // Names no model in the list. The refresh replaces it just as it fills the empty default.
  e.default_subagent_model = "keep?";
  ApiModel one_m = model("m1", 200000, false, "auto", true);
  one_m.routing_role = "fast";
  e.models = {one_m, model("gone-manual", 1, true, "manual"), model("both", 2, true, "manual")};
  ASSERT_TRUE(save(e).ok());
  auto snap = *stored("e1");

  // Found models come first, in the order found, then the manual ones the provider did not list.
  // The result is both, m1, new, gone-manual.
  auto r = refresh(snap, {model("both", 9), model("m1", 300000), model("new", 64000)});
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r->models.size(), 4u);
  EXPECT_EQ(r->models[0].context_window, 2u);  // manual twin replaces it whole
  // Neither the stored 200000 nor the found 300000: the stored m1 supports 1M, so its window is
  // set to one million.
  EXPECT_EQ(r->models[1].context_window, 1000000u);
  EXPECT_FALSE(r->models[1].is_active);
  EXPECT_EQ(r->models[1].routing_role, "fast");
  EXPECT_EQ(r->models[3].id, "gone-manual");
  EXPECT_TRUE(r->runtime_changed);
  auto after = *stored("e1");
  EXPECT_EQ(after.models, r->models);
  // "both" is first in the merged list and active, whereas m1 is inactive and so cannot be a
  // default.
  EXPECT_EQ(after.default_model, "both");
  EXPECT_EQ(after.default_subagent_model, "both");

  // Bringing back the stored catalogue is no change.
  std::vector<ApiModel> same;
  for (const auto& m : after.models) same.push_back(m);
  auto again = refresh(after, same);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->runtime_changed);
  // A new window for a listed model is.
  ApiEndpoint with_default = endpoint("e3");
  ASSERT_TRUE(save(with_default).ok());
  auto snap3 = *stored("e3");
  // m1 goes from 200000 to 5 and m2 stays as stored. endpoint_runtime_changed alone ignores
  // windows, so a refresh counts more as a change than that comparison does.
  auto window = refresh(snap3, {model("m1", 5), model("m2", 100, false)});
  ASSERT_TRUE(window.ok());
  EXPECT_TRUE(window->runtime_changed);
}

TEST_F(EndpointStore, RefreshIsDroppedWhenEndpointMovedOn) {
  ASSERT_TRUE(save(endpoint("e1")).ok());
  auto snap = *stored("e1");
  // A rename meanwhile is kept and does not stop the refresh.
  ApiEndpoint renamed = endpoint("e1", "");
  renamed.name = "renamed";
  ASSERT_TRUE(save(renamed).ok());
  auto ok = refresh(snap, {model("m1")});
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_EQ(stored("e1")->name, "renamed");

  auto snap2 = *stored("e1");
  ApiEndpoint moved = endpoint("e1", "");
  moved.url = "https://other.example.test";
  // Carries the refreshed list over, so that of the fields a refresh depends on only the URL has
  // moved.
  moved.models = snap2.models;
  ASSERT_TRUE(save(moved).ok());
  auto changed = refresh(snap2, {model("x")});
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().text(), kEndpointChanged);
  // A refused refresh leaves the catalogue alone; "x" must not appear.
  EXPECT_EQ(stored("e1")->models, snap2.models);

  sql("DELETE FROM api_endpoints WHERE id = 'e1'");
  auto gone = refresh(snap2, {model("x")});
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().text(), kEndpointDeleted);
}

TEST_F(EndpointStore, EditsReadAndWriteOneEndpoint) {
  ASSERT_TRUE(save(endpoint("e1")).ok());
  const std::string key_before = stored("e1")->api_key;
  // f gets the list read inside the job and returns the whole new list, so reading and writing
  // share one call.
  auto edit = [&](std::string id, std::function<std::vector<ApiModel>(std::vector<ApiModel>)> f) {
    return await(db->run([id, f](db::Connection& c) { return edit_endpoint_models(c, id, f); }));
  };
  auto missing = edit("nope", [](std::vector<ApiModel> m) { return m; });
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), kEndpointNotFound);
  auto r = edit("e1", [](std::vector<ApiModel> m) { m.pop_back(); return m; });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(stored("e1")->models.size(), 1u);
  // An edit must not encode the key again or replace it.
  EXPECT_EQ(stored("e1")->api_key, key_before);
}

// Two handles on one file edit the same endpoint at once: each read-modify-write is one
// IMMEDIATE transaction, so no edit is lost.
TEST_F(EndpointStore, ConcurrentEditsFromTwoConnectionsAreAllKept) {
  ASSERT_TRUE(save(endpoint("e1")).ok());
  DatabaseOptions options;
  options.credentials = test::test_codec();
  auto second = await(Database::open_file(db->path(), std::move(options)));
  ASSERT_TRUE(second.ok()) << second.error().message;
  constexpr int kEach = 15;
  // Each thread owns a share of its handle and waits for each edit before starting the next. The
  // prefixes keep the ids apart, since put_manual_model replaces a model with an equal id and the
  // final count would then fall short.
  auto writer = [&](std::shared_ptr<Database> handle, std::string prefix) {
    for (int i = 0; i < kEach; ++i) {
      std::string id = prefix + std::to_string(i);
      auto r = rt.block_on(handle->run([id](db::Connection& c) {
        return edit_endpoint_models(c, "e1", [&id](std::vector<ApiModel> m) {
          return put_manual_model(std::move(m), model(id));
        });
      }));
      EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    }
  };
  std::thread a(writer, db, "a");
  std::thread b(writer, *second, "b");
  // Both threads use locals by reference and must end before the count is read.
  a.join();
  b.join();
  // 2 starting models plus 2 * 15 added ones make 32. If both writers read the same list, the
  // later write would drop the other's model and the count would be lower.
  EXPECT_EQ(stored("e1")->models.size(), 2u + 2 * kEach);
}

TEST_F(EndpointStore, PlainKeyFailsClosed) {
  const auto& codec = db->credentials();
  EXPECT_EQ(*plain_key(codec, ""), "");
  EXPECT_EQ(*plain_key(codec, codec.encode("k")), "k");
  EXPECT_EQ(*plain_key(codec, CredentialCodec::encode_v1("old")), "old");
  // Text without a known prefix is an error here, although a save takes such a stored key and
  // encodes it.
  for (const char* bad : {"plain-text", "cvenc:v2:AAAA", "cvenc:v1:!!"}) {
    auto r = plain_key(codec, bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().text(), kStoredKeyUnreadable);
  }
}

}  // namespace
}  // namespace corvane::services::endpoints
