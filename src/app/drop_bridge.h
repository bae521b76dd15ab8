// The script the main window runs in every frame so that a page of the Lumidex platform shown
// in a frame can take files dropped on the window (into its chat input) and hand downloads it
// starts from blob: or data: links back to the window.
//
// The script acts only inside a frame whose origin is the platform's and whose path lies under
// the platform's base path; it takes messages only from its parent and only from
// `host_origins`, and answers to the origin it was asked from.
//
// Messages (plain objects, {source, version: 1, type, payload}):
//   window -> frame   "corvane:file-drop-probe" {id, x, y}   "corvane:file-drop-files" {id, files}
//   frame -> window   "lumidex:file-drop-ready" / "-ignored" / "-delivered" / "-failed" {id}
//                     "lumidex:file-download" {id, name, mimeType, base64}
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::app {

inline constexpr std::string_view kDropConfigMarker = "__CORVANE_DROP_CONFIG__";

// {origin, path, hostOrigins} of the platform's web base URL: the origin as a URL serialises it
// (default port left out), the path without its trailing "/" characters ("" for a root URL).
// None when there is no URL or it is not an http(s) URL with a host.
std::optional<std::string> drop_bridge_config(std::string_view web_base_url,
                                              const std::vector<std::string>& host_origins);

// The script with the configuration in place of the marker, or "" without a usable URL.
std::string build_drop_bridge_script(const std::optional<std::string>& web_base_url,
                                     const std::vector<std::string>& host_origins);

}  // namespace corvane::app
