#include "app/main_window.h"

#include <boost/url/parse.hpp>

#include "app/drop_bridge.h"
#include "commands/account/auth.h"
#include "commands/context/app_state.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "core/text.h"
#include "platform/opener.h"
#include "platform/shell/window_server.h"
#include "services/account/signin.h"
#include "services/lumidex/config_store.h"
#include "services/project_files/native_drops.h"
#include "services/redaction/redactor.h"

namespace corvane::app {
namespace {

using platform::MenuItemSpec;
using platform::StandardMenuItem;

MenuItemSpec custom(std::string id, std::string text) {
  return {MenuItemSpec::Kind::custom, std::move(id), std::move(text)};
}
MenuItemSpec separator() { return {MenuItemSpec::Kind::separator}; }
MenuItemSpec standard(StandardMenuItem item) {
  return {MenuItemSpec::Kind::standard, {}, {}, item};
}

struct UrlParts {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;  // the effective port, when the scheme has a default
  std::string path;
};

std::optional<UrlParts> url_parts(std::string_view text) {
  try {
    auto parsed = boost::urls::parse_uri(boost::urls::string_view(text.data(), text.size()));
    if (!parsed || !parsed->has_authority()) return std::nullopt;
    UrlParts p;
    p.scheme = ascii_lowercase(std::string_view(parsed->scheme().data(), parsed->scheme().size()));
    auto host = parsed->encoded_host();
    p.host = ascii_lowercase(std::string_view(host.data(), host.size()));
    if (parsed->has_port()) p.port = parsed->port_number();
    else if (p.scheme == "http") p.port = 80;
    else if (p.scheme == "https") p.port = 443;
    auto path = parsed->encoded_path();
    p.path.assign(path.data(), path.size());
    return p;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::vector<platform::SubmenuSpec> build_app_menu() {
  return {
      {"应用",
       {custom("about", "关于 Corvane"), separator(), custom("settings", "设置…"),
        separator(), standard(StandardMenuItem::hide), standard(StandardMenuItem::quit)}},
      {"编辑",
       {standard(StandardMenuItem::undo), standard(StandardMenuItem::redo), separator(),
        standard(StandardMenuItem::cut), standard(StandardMenuItem::copy),
        standard(StandardMenuItem::paste), standard(StandardMenuItem::select_all)}},
      {"视图",
       {custom("reload", "重新加载"), separator(),
        custom("toggle-fullscreen", "切换全屏")}},
      {"窗口",
       {standard(StandardMenuItem::minimize), standard(StandardMenuItem::fullscreen)}},
  };
}

void handle_menu_event(std::string_view item_id) {
  if (item_id == "reload") platform::reload_main_window();
}

bool is_lumidex_trace_page(std::string_view web_base_url, std::string_view requested) {
  auto base = url_parts(web_base_url);
  auto target = url_parts(requested);
  if (!base || !target) return false;
  if (base->scheme != target->scheme || base->host != target->host || base->port != target->port)
    return false;
  std::string_view base_path = base->path;
  while (base_path.ends_with('/')) base_path.remove_suffix(1);
  const std::string trace = std::string(base_path) + "/trace";
  return target->path == trace || target->path == trace + "/";
}

bool is_sign_in_page(const AppState& state, std::string_view requested) {
  if (!state.account || !state.account->addresses.sign_in_page) return false;
  const std::string& page = state.account->addresses.sign_in_page->qr_connect_url;
  return requested.size() > page.size() && requested.starts_with(page) && requested[page.size()] == '?';
}

void handle_new_window_request(AppState& state, const std::optional<std::string>& web_base_url,
                               const std::string& requested, const std::string& target) {
  if (web_base_url && is_lumidex_trace_page(*web_base_url, requested)) {
    state.window_server->emit(kLumidexOpenPageEvent, nlohmann::json{{"href", requested}});
    return;
  }
  // auth_login has opened the sign-in window already; should WebKit still let the page's own
  // request through, it points that window at the page rather than opening a browser.
  if (target == services::kEnterpriseAuthLabel && is_sign_in_page(state, requested) &&
      commands::open_sign_in_window(requested))
    return;
  // The opener forks; that stays off the GTK thread. Anything but http, https and mailto is
  // refused there, and a failure is only logged.
  state.runtime->post_blocking([requested] {
    Status opened = platform::open_url(requested);
    if (!opened)
      log_target(kShellTarget)
          ->debug("New-window address not opened error={}", opened.error().message);
  });
}

void handle_webview_download(DownloadEvent event, std::string_view url, std::string_view path,
                             bool success) {
  // Download addresses can carry signed queries and credentials.
  const std::string shown = services::redact_diagnostic_text(url);
  auto log = log_target(kShellTarget);
  if (event == DownloadEvent::requested)
    log->info("WebView download requested url={} path={}", shown, path);
  else
    log->info("WebView download finished url={} path={} success={}", shown, path, success);
}

platform::WindowOptions create_main_window(AppState& state,
                                           std::vector<platform::SubmenuSpec> menu) {
  // Without a readable Lumidex configuration the window is built without its base address.
  std::optional<std::string> web_base_url;
  if (auto url = lumidex::active_web_base_url()) web_base_url = std::move(*url);

  platform::WindowOptions o;
  o.label = std::string(kMainWindowLabel);
  // The ticket lasts until used: the headless page may be opened by hand at any time.
  shell::WindowServer& server = *state.window_server;
  o.url = server.window_url(
      server.register_window(kMainWindowLabel, shell::WindowServer::TicketLifetime::until_used));
  if (!state.app_data_dir.empty())
    o.website_data_dir = (state.app_data_dir / kWebsiteDataFolderName).string();
  o.origin = state.window_server->origin();
  // Every frame gets the drop and download bridge; only the platform's own pages act on it.
  o.init_script = build_drop_bridge_script(web_base_url, {o.origin});
  if (web_base_url)
    if (auto frame = lumidex::embeddable_web_origin(*web_base_url)) o.frame_origin = std::move(*frame);
  o.title = "Corvane";
  o.width = 1200;
  o.height = 800;
  o.min_width = 800;
  o.min_height = 600;
  o.maximized = true;
  // The native frame stays until the page draws its own title bar and window buttons.
  o.decorated = true;
  o.menu = std::move(menu);
  o.on_menu_item = [](const std::string& id) { handle_menu_event(id); };
  o.on_new_window = [&state, web_base_url](const std::string& uri, const std::string& target) {
    handle_new_window_request(state, web_base_url, uri, target);
  };
  o.on_page_load = [](const std::string& label, bool finished) {
    std::string script = services::style_enterprise_auth_page(label, finished);
    if (finished)
      log_target(kShellTarget)
          ->debug("Page load finished in window \"{}\" styled={}", label, !script.empty());
    return script;
  };
  o.on_download_requested = [](const std::string& uri, const std::string& path) {
    handle_webview_download(DownloadEvent::requested, uri, path, true);
  };
  o.on_download_finished = [](const std::string& uri, const std::string& path, bool success) {
    handle_webview_download(DownloadEvent::finished, uri, path, success);
  };
  o.on_file_drop = [&state](std::vector<std::string> paths, double x, double y) {
    if (state.native_file_drops && state.events)
      services::project_files::announce_native_drop(*state.native_file_drops, *state.events,
                                                    std::move(paths), x, y);
  };
  o.on_focus_failed = [](const Error& error) {
    log_target(kShellTarget)
        ->warn("Startup window focus unavailable; webview retained error={}", error.message);
  };
  return o;
}

}  // namespace corvane::app
