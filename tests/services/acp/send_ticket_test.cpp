// A send's ticket in the pool's ledger, with real tasks on a runtime and the real pool: what it
// holds is given back on every road out of its owner (release, a refusal, the owner's task
// aborted, an exception), and a gate it was refused stays with whoever holds it.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "acp/ledger/pool.h"
#include "acp/ledger/send_ticket.h"
#include "core/runtime.h"
#include "core/timer.h"
#include "support/pool_test_peer.h"

namespace corvane::acp {
namespace send_ticket_test {

using namespace std::chrono_literals;

struct Ledger {
  Runtime rt;
  std::shared_ptr<AcpPool> pool = AcpPool::create(rt.executor(), AcpPoolConfig{});

  Ledger() {
    auto lock = rt.block_on(pool->lock());
    EXPECT_TRUE(pool->reconcile_startup_reservations({}, {}).ok());
  }
  void reserve_input(const std::string& session, const std::string& input) {
    auto lock = rt.block_on(pool->lock());
    services::run_store::RunAdmission a;
    a.session_id = session;
    a.input_id = input;
    a.endpoint_id = "e1";
    a.model_id = "m1";
    pool->register_input_admission(std::move(a));
  }
  bool gate_held(const std::string& session) {
    auto lock = rt.block_on(pool->lock());
    return AcpPoolTestPeer::gate_held(*pool, session);
  }
  bool input_reserved(const std::string& session, const std::string& input) {
    auto lock = rt.block_on(pool->lock());
    return pool->input_reservation(session, input).has_value();
  }
  // A release handed to the executor by a destructor runs soon, not at once.
  bool gate_given_back(const std::string& session) {
    for (int i = 0; i < 2000; ++i) {
      if (!gate_held(session)) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
};

TEST(SendTicket, ReleaseGivesBackTheGateAndTheInputOnce) {
  Ledger l;
  l.reserve_input("s", "in");
  SendTicket ticket(l.pool, "s");
  ASSERT_TRUE(l.rt.block_on(ticket.admit()).ok());
  EXPECT_TRUE(l.gate_held("s"));
  ticket.give_back_input("in");
  l.rt.block_on(ticket.release());
  EXPECT_FALSE(l.gate_held("s"));
  EXPECT_FALSE(l.input_reserved("s", "in"));
  // Given back once: a later holder of the gate keeps it.
  SendTicket next(l.pool, "s");
  ASSERT_TRUE(l.rt.block_on(next.admit()).ok());
  l.rt.block_on(ticket.release());
  EXPECT_TRUE(l.gate_held("s"));
  l.rt.block_on(next.release());
}

TEST(SendTicket, ARefusedTicketLeavesTheGateToItsHolder) {
  Ledger l;
  SendTicket first(l.pool, "s");
  ASSERT_TRUE(l.rt.block_on(first.admit()).ok());
  {
    SendTicket second(l.pool, "s");
    Status refused = l.rt.block_on(second.admit());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), kInputPending);
    EXPECT_FALSE(second.holds_gate());
  }
  l.rt.block_on(sleep(5ms));
  EXPECT_TRUE(l.gate_held("s")) << "the refused ticket gave back a gate it never held";
  // A reserved input whose selection the owner refuses takes no gate either.
  l.rt.block_on(first.release());
  l.reserve_input("s", "in");
  SendTicket recorder(l.pool, "s");
  auto other = [](const services::run_store::RunAdmission&) -> Status { return Error::plain("OTHER"); };
  auto refused = l.rt.block_on(recorder.admit_reserved_input("in", other));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "OTHER");
  EXPECT_FALSE(l.gate_held("s"));
  EXPECT_TRUE(l.input_reserved("s", "in")) << "the input's fate is not known yet";
}

TEST(SendTicket, AnAbortedOrThrowingOwnerGivesTheGateBack) {
  struct Case {
    const char* road;
    bool abort;
  };
  for (const Case c : {Case{"cancellation", true}, Case{"exception", false}}) {
    SCOPED_TRACE(c.road);
    Ledger l;
    l.reserve_input("s", "in");
    auto owner = [](std::shared_ptr<AcpPool> pool, bool wait_forever) -> Task<void> {
      SendTicket ticket(pool, "s");
      if (!co_await ticket.admit()) co_return;
      if (wait_forever) co_await sleep(std::chrono::hours(1));
      throw std::runtime_error("the owner failed");
    };
    auto task = spawn(l.rt.executor(), owner(l.pool, c.abort));
    if (c.abort) {
      for (int i = 0; i < 2000 && !l.gate_held("s"); ++i) std::this_thread::sleep_for(1ms);
      task.abort();
    }
    Status ended = l.rt.block_on(task.join());
    EXPECT_FALSE(ended.ok());
    EXPECT_TRUE(l.gate_given_back("s"));
    EXPECT_TRUE(l.input_reserved("s", "in")) << "an input is given back only once its fate is known";
  }
}

}  // namespace send_ticket_test
}  // namespace corvane::acp
