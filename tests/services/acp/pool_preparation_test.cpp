// Dispatch and model-switch preparations: ownership, the shared flags, frozen configurations,
// bound inputs and the two stop paths.
#include <gtest/gtest.h>

#include "acp/ledger/pool.h"

namespace corvane::acp {
namespace pool_preparation_test {

std::string text(const Status& s) { return s ? "<ok>" : s.error().text(); }
const ProjectPath kProject{"/work/p", true};

// An input waiting for dispatch, always with endpoint "e" and model "m"; only the session and the
// id vary between the tests.
InputReservation input(const std::string& session, const std::string& id) {
  InputReservation r;
  r.session_id = session;
  r.input_id = id;
  r.endpoint_id = "e";
  r.model_id = "m";
  r.dispatch_input = id;
  return r;
}

TEST(Preparations, OwnershipNeedsAdmissionAndEndsWithItsGuard) {
  AcpConnectionManager m(AcpPoolConfig{});
  // Nobody has admitted work for "s" yet, and a preparation does not admit the session by itself.
  EXPECT_EQ(m.begin_dispatch_preparation("s", kProject, std::nullopt).error().text(), kPreparationOwnerMismatch);
  ASSERT_TRUE(m.admit_session_work("s").ok());
  auto first = m.begin_dispatch_preparation("s", kProject, std::string("e"));
  ASSERT_TRUE(first.ok());
  // The session is still admitted, but it takes one preparation at a time; the first guard is
  // alive and holds the place.
  EXPECT_EQ(m.begin_dispatch_preparation("s", kProject, std::nullopt).error().text(), kPreparationOwnerMismatch);
  { auto drop = std::move(*first); }
  EXPECT_TRUE(m.admitted("s")) << "the ended preparation keeps its admission until a prune";
  EXPECT_EQ(m.begin_dispatch_preparation("s", kProject, std::nullopt).error().text(), kPreparationOwnerMismatch)
      << "the prune released the admission, so the begin has no owner";
  EXPECT_FALSE(m.admitted("s"));

  // With a run reservation the session stays admitted after the prune.
  ASSERT_TRUE(m.admit_session_work("s").ok());
  // The reservation is what makes the difference to the first half: a prune gives back a bare
  // admission, but not one that a run has reserved.
  ASSERT_TRUE(m.check_run_reservation("s", "compaction:op").ok());
  { auto g = m.begin_dispatch_preparation("s", kProject, std::nullopt); }
  ASSERT_TRUE(m.admit_session_work("other").ok()) << "any pruning operation";
  EXPECT_TRUE(m.admitted("s"));
  EXPECT_TRUE(m.begin_dispatch_preparation("s", kProject, std::nullopt).ok());
}

TEST(Preparations, ChecksCompareTheGuardsOwnFlagsAndTheReloadGeneration) {
  AcpConnectionManager m(AcpPoolConfig{});
  m.hold_session_gate("s");
  auto old_guard = m.begin_dispatch_preparation("s", kProject, std::nullopt);
  ASSERT_TRUE(old_guard.ok());
  // The guard is moved out and kept alive past its preparation, to stand for a caller that still
  // holds an old one.
  PreparationGuard stale(std::move(*old_guard));
  // The entry is replaced by a newer preparation with other flags.
  stale.flags()->end();
  // Ending the flags makes the entry removable and the prune takes it out. That also releases the
  // admission, so the gate has to be held again before the next begin.
  m.prune_preparations();
  m.hold_session_gate("s");
  auto newer = m.begin_dispatch_preparation("s", kProject, std::nullopt);
  ASSERT_TRUE(newer.ok());
  // Both guards are for the same session. The stale one is refused because its flags are not those
  // of the current entry, so a session name alone proves nothing.
  EXPECT_EQ(text(m.check_preparation("s", stale, nullptr)), kPreparationInvalidated);
  EXPECT_TRUE(m.check_preparation("s", *newer, nullptr).ok());

  // A reload request that covers it spoils it.
  m.request_runtime_reload(ReloadScope::session("s"), "test");
  // The same guard passed just before; the reload request for its session is all that changed.
  EXPECT_FALSE(m.check_preparation("s", *newer, nullptr).ok());
}

TEST(Preparations, FrozenConfigurationsMatchPathEndpointAndModel) {
  struct Case {
    const char* name;
    std::optional<std::string> selected_model;
    FrozenSessionEntry entry;
    bool passes;
  };
  // A missing model is no wildcard: the entry must have the session's model, or none when the
  // session has none. In the prefix row the path reads \\?\\work\p; without its first four
  // characters it is \work\p, which matches /work/p once both kinds of slash compare equal.
  const Case cases[] = {
      {"both without a model", std::nullopt, {"/work/p", "e", std::nullopt}, true},
      {"entry without a model, session with one", std::string("m"), {"/work/p", "e", std::nullopt}, false},
      {"same model", std::string("m"), {"/work/p", "e", std::string("m")}, true},
      {"verbatim prefix and backslashes", std::nullopt, {"\\\\?\\\\work\\p", "e", std::nullopt}, true},
      {"other project", std::nullopt, {"/work/q", "e", std::nullopt}, false},
      {"other endpoint", std::nullopt, {"/work/p", "f", std::nullopt}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AcpConnectionManager m(AcpPoolConfig{});
    m.set_session_endpoint("s", "e");
    if (c.selected_model) m.set_session_model("s", *c.selected_model);
    m.hold_session_gate("s");
    auto g = m.begin_dispatch_preparation("s", kProject, std::nullopt);
    ASSERT_TRUE(g.ok());
    // Takes the guard's own generation, so that only path, endpoint and model decide this check.
    FrozenConfiguration cfg{g->generation(), c.entry};
    EXPECT_EQ(m.check_preparation("s", *g, &cfg).ok(), c.passes);
    // One generation further on is refused in every row, including those whose entry matches. The
    // same holds below for a configuration without an entry for the session.
    FrozenConfiguration other_generation{g->generation() + 1, c.entry};
    EXPECT_FALSE(m.check_preparation("s", *g, &other_generation).ok());
    FrozenConfiguration no_entry{g->generation(), std::nullopt};
    EXPECT_FALSE(m.check_preparation("s", *g, &no_entry).ok());
  }
  EXPECT_EQ(normalize_path_key("\\\\?\\C:\\work\\p"), normalize_path_key("C:/work/p"));
  EXPECT_NE(normalize_path_key("/Work/p"), normalize_path_key("/work/p")) << "case is kept";
}

TEST(Preparations, BindingInputs) {
  AcpConnectionManager m(AcpPoolConfig{});
  m.record_input_reservation(input("s", "i1"));
  // Both inputs are recorded, so i2 is refused below because i1 is already bound, not because it
  // is unknown.
  m.record_input_reservation(input("s", "i2"));
  m.hold_session_gate("s");
  auto g = m.begin_dispatch_preparation("s", kProject, std::nullopt);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(text(m.bind_input_preparation("s", *g, "missing")), kPreparationOwnerMismatchBare);
  ASSERT_TRUE(m.bind_input_preparation("s", *g, "i1").ok());
  ASSERT_TRUE(m.bind_input_preparation("s", *g, "i1").ok()) << "the same input twice";
  EXPECT_EQ(text(m.bind_input_preparation("s", *g, "i2")), kPreparationOwnerMismatchBare);
  auto prepared = m.prepared_input("s");
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(prepared->input_id, "i1");
  EXPECT_TRUE(m.cancel_input_preparation("s", "i1"));
  EXPECT_FALSE(m.prepared_input("s").has_value()) << "an invalidated preparation carries nothing";

  AcpConnectionManager n(AcpPoolConfig{});
  n.hold_session_gate("s");
  auto sw = n.begin_model_switch_preparation("s", kProject, std::nullopt);
  ASSERT_TRUE(sw.ok());
  // The input is recorded like those above, so the refusal comes from the kind of preparation: a
  // model switch never carries an input.
  n.record_input_reservation(input("s", "i1"));
  EXPECT_EQ(text(n.bind_input_preparation("s", *sw, "i1")), kModelSwitchTakesNoInput);
}

TEST(Preparations, StopsAndClaimsOfAModelSwitchExcludeEachOther) {
  AcpConnectionManager m(AcpPoolConfig{});
  m.hold_session_gate("s");
  auto g = m.begin_model_switch_preparation("s", kProject, std::nullopt);
  ASSERT_TRUE(g.ok());
  PreparationFlagsPtr flags = g->flags();
  // Claim and stop compete for the same flags and the first one wins. Here the claim comes first,
  // so the stop returns false and the preparation stays valid; in the second record the order is
  // reversed.
  ASSERT_TRUE(flags->claim().ok());
  EXPECT_FALSE(m.cancel_model_switch_preparation("s")) << "claimed first";
  EXPECT_TRUE(m.check_preparation("s", *g, nullptr).ok());

  AcpConnectionManager n(AcpPoolConfig{});
  n.hold_session_gate("s");
  auto h = n.begin_model_switch_preparation("s", kProject, std::nullopt);
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(n.cancel_model_switch_preparation("s"));
  EXPECT_EQ(text(h->flags()->claim()), kPreparationInvalidated);

  // Dropping an unclaimed switch cancels its claim.
  AcpConnectionManager k(AcpPoolConfig{});
  k.hold_session_gate("s");
  // Declared outside the block so that the flags outlive the guard and can be read after it is
  // gone.
  PreparationFlagsPtr dropped;
  {
    auto d = k.begin_model_switch_preparation("s", kProject, std::nullopt);
    ASSERT_TRUE(d.ok());
    dropped = d->flags();
  }
  EXPECT_EQ(dropped->claim_state(), PreparationFlags::cancelled);
  EXPECT_FALSE(dropped->active());
}

TEST(Preparations, AStopReachesAnInputWhileACompactionHoldsTheSession) {
  AcpConnectionManager m(AcpPoolConfig{});
  m.record_input_reservation(input("s", "i1"));
  ASSERT_TRUE(m.admit_session_work("s").ok());
  ASSERT_TRUE(m.check_compaction_reservation("s", "op1").ok());
  auto g = m.begin_dispatch_preparation("s", kProject, std::nullopt);
  ASSERT_TRUE(g.ok());
  // Bound before the reservation would refuse it: bind, then let the compaction reserve.
  EXPECT_EQ(text(m.bind_input_preparation("s", *g, "i1")), kPreparationOwnerMismatchBare)
      << "a reserved session takes no new business input";
  AcpConnectionManager n(AcpPoolConfig{});
  n.record_input_reservation(input("s", "i1"));
  ASSERT_TRUE(n.admit_session_work("s").ok());
  auto h = n.begin_dispatch_preparation("s", kProject, std::nullopt);
  ASSERT_TRUE(h.ok());
  // The order matters: the input is bound while the session is merely admitted, and the compaction
  // reserves it afterwards. The other way round the bind is refused, as in the first record.
  ASSERT_TRUE(n.bind_input_preparation("s", *h, "i1").ok());
  ASSERT_TRUE(n.check_compaction_reservation("s", "op1").ok());
  EXPECT_FALSE(n.cancel_input_preparation("s", "other"));
  // The reservation belongs to the compaction, yet the stop still finds the bound input by its id
  // and invalidates the preparation.
  EXPECT_TRUE(n.cancel_input_preparation("s", "i1"));
  EXPECT_EQ(text(n.check_preparation("s", *h, nullptr)), kPreparationInvalidated);
  ASSERT_TRUE(n.finish_compaction_run("s", "op1"));
  // Admitting another session prunes ended preparations. The one of "s" is invalidated but its
  // guard `h` is still alive, so it stays and is reported next.
  ASSERT_TRUE(n.admit_session_work("t").ok());
  EXPECT_EQ(text(n.admit_session_work("s")), kPreparationInvalidated)
      << "the invalidated preparation is reported until its guard ends";
}

}  // namespace pool_preparation_test
}  // namespace corvane::acp
