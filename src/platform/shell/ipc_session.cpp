// The /ipc channel of one page: the WebSocket handshake, the frames the page sends (whole or in
// parts) handed to the request handler, and the answers it gives through a Responder.
#include <spdlog/spdlog.h>

#include <algorithm>

#include "platform/shell/ipc_frame.h"
#include "platform/shell/window_server_impl.h"

namespace corvane::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using nlohmann::json;

namespace {

// A page may send a long frame in parts, each a text message of its own, so that neither side
// holds its thread for the whole text: "+<tag>:" then a slice for every part but the last,
// "=<tag>:" then the last slice; the slices joined are the frame. <tag> is the page's own
// (digits). Parts of several frames may interleave with each other and with whole frames.
constexpr std::size_t kMaxOpenParts = 4;
constexpr std::size_t kMaxPartTag = 16;

void configure(IpcSocket& sock, std::size_t max_frame_bytes) {
  sock.read_message_max(max_frame_bytes);
  // Each message goes out as one WebSocket frame: Beast would otherwise cut every message
  // above 4 KiB (a batch of events, a large answer) into frames of 4 KiB, one write each.
  sock.auto_fragment(false);
  // A time-out for the handshakes, none while open: the page runs on this machine, so a page
  // that goes away closes its socket, and Beast would re-arm an idle timer on every read.
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(30);
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  sock.set_option(timeouts);
  sock.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "corvane"); }));
}

}  // namespace

// The frames a connection is sending in parts, by the page's tag.
struct WindowServer::Impl::FrameParts {
  std::vector<std::pair<std::string, std::string>> open;
  std::size_t bytes = 0;
};

asio::awaitable<void> WindowServer::Impl::run_ipc(IpcSocket ws, HttpRequest req,
                                                  std::string label) {
  auto id = next_connection++;
  auto conn = std::make_shared<IpcConnection>(std::move(ws), id, label, options.max_queue_bytes,
                                              options.max_queue_frames, options.event_gap);
  configure(conn->ws(), options.max_frame_bytes);
  auto [aec] = co_await conn->ws().async_accept(req, kNothrow);
  if (aec) co_return;
  {
    std::lock_guard lock(conn_mu);
    if (stopped) co_return;
    connections[id] = conn;
  }
  spdlog::debug("window connection {} opened for window \"{}\"", id, label);
  co_await read_frames(conn);
  conn->mark_closed();
  {
    std::lock_guard lock(conn_mu);
    connections.erase(id);
  }
  spdlog::debug("window connection {} closed", id);
}

// Reads the page's messages until the socket closes, the connection is closed, or its parts
// pass the size cap of a frame.
asio::awaitable<void> WindowServer::Impl::read_frames(const std::shared_ptr<IpcConnection>& conn) {
  beast::flat_buffer buffer;
  FrameParts parts;
  for (;;) {
    auto [ec, n] = co_await conn->ws().async_read(buffer, kNothrow);
    if (ec) {
      if (ec == websocket::error::message_too_big)
        spdlog::warn("window connection {} sent an oversized frame; closed", conn->id());
      co_return;
    }
    if (!conn->ws().got_text()) {
      buffer.consume(buffer.size());
      answer_error(conn, json(nullptr), "invalid IPC request: binary frames are not accepted");
      continue;
    }
    std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (!text.empty() && (text.front() == '+' || text.front() == '=')) {
      if (!take_part(conn, parts, text)) co_return;
    } else {
      handle_frame(conn, text);
    }
    buffer.consume(buffer.size());
    if (conn->closed()) co_return;
  }
}

void WindowServer::Impl::answer_error(const std::shared_ptr<IpcConnection>& conn, const json& id,
                                      std::string_view text) {
  json frame = json::object();
  frame["id"] = id;
  frame["ok"] = false;
  frame["error"] = text;
  conn->enqueue(std::make_shared<const std::string>(json_frame_text(frame)));
}

// Takes one part; a last part completes its frame, which is then read as a whole frame.
// False when the connection must close: its parts together passed the size cap of a frame.
bool WindowServer::Impl::take_part(const std::shared_ptr<IpcConnection>& conn,
                                   FrameParts& parts, std::string_view text) {
  const bool last = text.front() == '=';
  const auto colon = text.find(':');
  const std::string_view tag =
      colon == std::string_view::npos ? std::string_view() : text.substr(1, colon - 1);
  const bool tag_ok = !tag.empty() && tag.size() <= kMaxPartTag &&
                      std::all_of(tag.begin(), tag.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!tag_ok) {
    answer_error(conn, json(nullptr), "invalid IPC request: malformed frame part");
    return true;
  }
  const std::string_view slice = text.substr(colon + 1);
  auto it = std::find_if(parts.open.begin(), parts.open.end(),
                         [&](const auto& p) { return p.first == tag; });
  if (parts.bytes + slice.size() > options.max_frame_bytes) {
    spdlog::warn("window connection {} sent an oversized frame in parts; closed", conn->id());
    return false;
  }
  if (it == parts.open.end()) {
    if (last) {
      handle_frame(conn, slice);
      return true;
    }
    if (parts.open.size() >= kMaxOpenParts) {
      answer_error(conn, json(nullptr), "invalid IPC request: too many frames in parts at once");
      return true;
    }
    parts.open.emplace_back(std::string(tag), std::string());
    it = parts.open.end() - 1;
  }
  it->second.append(slice);
  parts.bytes += slice.size();
  if (!last) return true;
  std::string whole = std::move(it->second);
  parts.bytes -= whole.size();
  parts.open.erase(it);
  handle_frame(conn, whole);
  return true;
}

void WindowServer::Impl::handle_frame(const std::shared_ptr<IpcConnection>& conn,
                                      std::string_view text) {
  IpcFrame frame = read_ipc_frame(text);
  if (!frame.ok()) {
    answer_error(conn, frame.id ? json(*frame.id) : json(nullptr), frame.error);
    return;
  }
  IpcRequest request;
  request.id = *frame.id;
  request.cmd = std::move(frame.cmd);
  request.args = std::move(frame.args);
  request.window_label = conn->label();
  request.connection_id = conn->id();
  std::shared_ptr<RequestHandler> h;
  {
    std::lock_guard lock(handler_mu);
    h = handler;
  }
  Responder responder(conn, holds, request.id);
  if (!h) {
    responder.fail(fmt::format("Command {} not found", request.cmd));
    return;
  }
  try {
    (*h)(std::move(request), std::move(responder));
  } catch (const std::exception& e) {
    // The responder (now owned by the handler's frame) has answered an internal error.
    spdlog::error("command handler threw: {}", e.what());
  }
}

// ---------------------------------------------------------------------------------------------

Responder::Responder(std::weak_ptr<IpcConnection> conn, std::shared_ptr<ConnectionHolds> holds,
                     std::uint64_t id)
    : conn_(std::move(conn)), holds_(std::move(holds)), id_(id), answered_(false) {}

Responder::Responder(Responder&& other) noexcept
    : conn_(std::move(other.conn_)), holds_(std::move(other.holds_)), id_(other.id_), answered_(other.answered_) {
  other.answered_ = true;
}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (!answered_) fail("internal error: the command ended without an answer");
    conn_ = std::move(other.conn_);
    holds_ = std::move(other.holds_);
    id_ = other.id_;
    answered_ = other.answered_;
    other.answered_ = true;
  }
  return *this;
}

Responder::~Responder() {
  if (!answered_) fail("internal error: the command ended without an answer");
}

// Answers are written as text, with the keys in the sorted order a json object gives them: the
// result is written once instead of being copied into a frame object first.
void Responder::ok(const nlohmann::json& result) {
  if (!answered_) ok_text(json_frame_text(result));
}

void Responder::ok_text(std::string_view result_json) {
  if (answered_) return;
  answered_ = true;
  std::string frame = fmt::format("{{\"id\":{},\"ok\":true,\"result\":", id_);
  frame.reserve(frame.size() + result_json.size() + 1);
  frame += result_json;
  frame += '}';
  send(std::move(frame));
}

void Responder::fail(std::string_view error_text) {
  if (answered_) return;
  answered_ = true;
  std::string frame = "{\"error\":";
  frame += json_frame_text(json(error_text));
  frame += fmt::format(",\"id\":{},\"ok\":false}}", id_);
  send(std::move(frame));
}

void Responder::answer(const Result<nlohmann::json>& result) {
  if (result.ok())
    ok(result.value());
  else
    fail(result.error().text());
}

// Answered from any thread: the connection is locked only inside a hold (ConnectionHolds).
void Responder::send(std::string frame) {
  if (!holds_) return;
  holds_->run([&] {
    if (auto c = conn_.lock()) c->enqueue(std::make_shared<const std::string>(std::move(frame)));
  });
}

}  // namespace corvane::shell
