// The native frame around the page: the application menu, its handler, the main window's
// settings and the handlers the window calls for new-window requests and downloads.
//
// The menu has four submenus (App, Edit, View, Window). Its custom items are "about",
// "settings", "reload" and "toggle-fullscreen"; only "reload" acts (it reloads the main
// window's page), the page offering settings, about and window buttons of its own. The
// standard items are the toolkit's (platform/window/window.h). The menu bar shows on a
// decorated window.
//
// The main window: label "main", the loopback page opened on a one-time window ticket for
// "main" (the headless `CORVANE_URL` line prints the same address), its website data (local
// storage, caches) kept in a folder of the app data folder so the page's storage outlives the
// launch, title "Corvane", 1200 x 800 with a minimum of 800 x 600, maximised at creation,
// created unfocused and focused afterwards (a failure only logs a warning). It keeps its native
// frame: the page has no title bar and window buttons of its own yet. It never opens a second window: a request for one raises
// `lumidex://open-page` for the Lumidex trace page and hands every other http, https or
// mailto address to the desktop's default program. Downloads go to the web view's proposed
// destination and are logged (the address only through the redactor).
//
// Menu and window handlers run on the GTK thread and never block.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window/window.h"

namespace corvane::commands {
struct AppState;
}  // namespace corvane::commands

namespace corvane::app {

using commands::AppState;

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kLumidexOpenPageEvent = "lumidex://open-page";
// In the app data folder: the window server's last port, and the web view's website data.
inline constexpr std::string_view kWindowPortFileName = "window-port";
inline constexpr std::string_view kWebsiteDataFolderName = "webview";

std::vector<platform::SubmenuSpec> build_app_menu();

// Acts on a chosen custom item: "reload" reloads the main window's page (nothing when it does
// not exist); every other id is ignored.
void handle_menu_event(std::string_view item_id);

// Whether `requested` is the Lumidex trace page under `web_base_url`: same scheme, host and
// port (the scheme's default when none is given), and the path of the base without its
// trailing "/" followed by "/trace", with or without one more "/".
bool is_lumidex_trace_page(std::string_view web_base_url, std::string_view requested);

// A page's request for a new window. The sign-in page asked for under the sign-in window's
// name goes to that labelled window (which auth_login opens); everything else goes to the
// browser, or (the Lumidex trace page) back to the page as an event.
void handle_new_window_request(AppState& state, const std::optional<std::string>& web_base_url,
                               const std::string& requested, const std::string& target = {});

// Whether `requested` is the configured QR sign-in page (its address with the query that
// auth_login appends).
bool is_sign_in_page(const AppState& state, std::string_view requested);

enum class DownloadEvent { requested, finished };
// Logs a download of the page; the download is always allowed.
void handle_webview_download(DownloadEvent event, std::string_view url, std::string_view path,
                             bool success);

// The main window's settings for the window server's page, with its handlers bound to
// `state` (which outlives the window).
platform::WindowOptions create_main_window(AppState& state,
                                           std::vector<platform::SubmenuSpec> menu);

}  // namespace corvane::app
