/*
 * Turns a stream error or an incoming notification into an inbox item, decoding the params of
 * session updates on the way.
 */
#include "acp/protocol/inbox_item.h"

#include "acp/protocol/messages.h"

namespace corvane::acp::protocol {

InboxItem InboxItem::stream_error(jsonrpc::RpcError e) {
  InboxItem item;
  item.kind = Kind::Error;
  item.error = std::move(e);
  return item;
}

InboxItem inbox_item_of(jsonrpc::IncomingNotification notification) {
  InboxItem item;
  item.method = std::move(notification.method);
  if (item.method == method::kSessionUpdate) {
    auto n = SessionNotification::read_json(notification.params);
    if (n) {
      item.update = std::move(*n);
      return item;
    }
    // A failed decode falls through, so the item carries the raw params beside the error.
    item.update_error = std::move(n).error();
  }
  item.params = std::move(notification.params);
  return item;
}

}  // namespace corvane::acp::protocol
