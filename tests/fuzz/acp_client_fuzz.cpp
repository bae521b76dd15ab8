// libFuzzer target for the ACP client's reader: every line of the input goes the way a line of
// the agent's output goes (classification, then the typed reading of what it carries). Any
// input must give a message or an error, never a crash; what is read must write back to a line
// that reads the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "acp/jsonrpc/message.h"
#include "acp/protocol/inbox_item.h"
#include "acp/protocol/messages.h"
#include "acp/protocol/session_update.h"
#include "core/json_write.h"

namespace {

using namespace corvane::acp;
using nlohmann::json;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

// The answers the client reads, whatever request they belong to.
void read_answer(const json& result) {
  (void)protocol::InitializeResponse::read_json(result);
  (void)protocol::SessionSetup::read_new(result);
  (void)protocol::SessionSetup::read_load(result);
  (void)protocol::SetConfigOptionResponse::read_json(result);
  if (auto p = protocol::PromptResponse::read_json(result); p) check(p->raw == result);
  if (auto i = protocol::InitializeResponse::read_json(result); i) {
    (void)protocol::check_protocol_version(*i);
    (void)i->agent_capabilities.corvane.missing_text();
    (void)i->agent_capabilities.session_close();
  }
}

void one_line(std::string_view line) {
  auto m = jsonrpc::decode_line(line);
  if (!m) {
    check(m.error().message.starts_with(jsonrpc::kInvalidMessage));
    return;
  }
  if (auto* n = std::get_if<jsonrpc::IncomingNotification>(&*m)) {
    auto again = jsonrpc::decode_line(jsonrpc::encode_notification(n->method, corvane::to_ordered_json(n->params)));
    check(again.ok());
    auto item = protocol::inbox_item_of(std::move(*n));
    check(!(item.update && item.update_error));
    if (item.update) {
      (void)protocol::session_update_kind(item.update->update);
      if (auto* u = std::get_if<protocol::UnknownUpdate>(&item.update->update)) check(!u->kind.empty());
    }
    return;
  }
  if (auto* r = std::get_if<jsonrpc::IncomingResponse>(&*m)) {
    if (auto* result = std::get_if<json>(&r->outcome)) {
      read_answer(*result);
    } else {
      const auto& e = std::get<jsonrpc::RpcError>(r->outcome);
      (void)e.text();
      auto again = jsonrpc::decode_line(jsonrpc::encode_error(r->id, e));
      check(again.ok());
      check(std::get<jsonrpc::RpcError>(std::get<jsonrpc::IncomingResponse>(*again).outcome) == e);
    }
    return;
  }
  const auto& q = std::get<jsonrpc::IncomingRequest>(*m);
  (void)protocol::RequestPermissionRequest::read_json(q.params);
  (void)corvane::read_json<protocol::HostActionRequest>(q.params);
  auto answer = jsonrpc::decode_line(jsonrpc::encode_result(q.id, nlohmann::ordered_json::object()));
  check(answer.ok() && std::get<jsonrpc::IncomingResponse>(*answer).id == q.id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    one_line(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return 0;
}
