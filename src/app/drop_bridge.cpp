#include "app/drop_bridge.h"

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "core/json_write.h"
#include "core/text.h"

namespace corvane::app {
namespace {

// Runs at document start in the frame's own world; defines no global name.
constexpr std::string_view kTemplate = R"JS((function () {
  const config = __CORVANE_DROP_CONFIG__;
  try {
    if (window.top === window) return;
    if (location.origin !== config.origin) return;
    const here = location.pathname;
    if (!(config.path === "" || here === config.path || here.startsWith(config.path + "/"))) return;
  } catch (e) {
    return;
  }
  const hosts = Array.isArray(config.hostOrigins) ? config.hostOrigins.slice() : [];
  let pending = null;

  const lookup = (x, y) => {
    const at = document.elementFromPoint(x, y);
    if (!at) return null;
    const footer = at.closest(".input-footer--desktop");
    if (!footer) return null;
    const textarea = footer.querySelector("textarea");
    if (!textarea || textarea.disabled || textarea.readOnly || !textarea.isConnected) return null;
    return { footer, textarea };
  };
  const answer = (type, payload, origin) => {
    window.parent.postMessage({ source: "lumidex", version: 1, type, payload }, origin);
  };
  const bytesOf = (text) => {
    const raw = atob(text);
    const out = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i += 1) out[i] = raw.charCodeAt(i);
    return out;
  };

  window.addEventListener("message", (event) => {
    if (event.source !== window.parent || !hosts.includes(event.origin)) return;
    const data = event.data;
    if (!data || typeof data !== "object" || data.source !== "corvane" || data.version !== 1) return;
    const payload = data.payload;
    if (!payload || typeof payload !== "object" || typeof payload.id !== "string") return;
    const id = payload.id;
    if (data.type === "corvane:file-drop-probe") {
      pending = null;
      const { x, y } = payload;
      if (typeof x !== "number" || typeof y !== "number" || !Number.isFinite(x) || !Number.isFinite(y)) return;
      const target = lookup(x, y);
      if (!target) {
        answer("lumidex:file-drop-ignored", { id }, event.origin);
        return;
      }
      pending = { ...target, id, href: location.href, x, y, at: Date.now() };
      answer("lumidex:file-drop-ready", { id }, event.origin);
    } else if (data.type === "corvane:file-drop-files") {
      const probe = pending;
      pending = null;
      if (!probe || probe.id !== id || location.href !== probe.href || Date.now() - probe.at > 30000) return;
      if (!Array.isArray(payload.files)) return;
      const again = lookup(probe.x, probe.y);
      if (!again || again.textarea !== probe.textarea) return;
      try {
        const transfer = new DataTransfer();
        for (const file of payload.files) {
          transfer.items.add(new File([bytesOf(file.base64)], file.name, {
            type: file.mimeType,
            lastModified: file.lastModified,
          }));
        }
        probe.footer.dispatchEvent(new DragEvent("drop", { bubbles: true, cancelable: true, dataTransfer: transfer }));
        answer("lumidex:file-drop-delivered", { id }, event.origin);
      } catch (e) {
        answer("lumidex:file-drop-failed", { id }, event.origin);
      }
    }
  });

  // Downloads the page starts from blob: or data: links reach the window, which asks where to
  // save them; every other link stays the web view's.
  let downloads = 0;
  const forward = (anchor) => {
    const href = anchor.href || "";
    if (!anchor.hasAttribute("download") || !(href.startsWith("blob:") || href.startsWith("data:"))) return false;
    const name = anchor.getAttribute("download") || "download";
    downloads += 1;
    const id = "download-" + downloads + "-" + Date.now();
    fetch(href)
      .then((response) => response.blob())
      .then((blob) => new Promise((resolve, reject) => {
        const reader = new FileReader();
        reader.onload = () => resolve({ blob, url: String(reader.result) });
        reader.onerror = () => reject(reader.error);
        reader.readAsDataURL(blob);
      }))
      .then(({ blob, url }) => {
        const base64 = url.slice(url.indexOf(",") + 1);
        const payload = { id, name, mimeType: blob.type || "application/octet-stream", base64 };
        for (const origin of hosts) answer("lumidex:file-download", payload, origin);
      })
      .catch(() => {});
    return true;
  };
  document.addEventListener("click", (event) => {
    const anchor = event.target && event.target.closest ? event.target.closest("a[download]") : null;
    if (anchor && forward(anchor)) event.preventDefault();
  }, true);
  const click = HTMLAnchorElement.prototype.click;
  HTMLAnchorElement.prototype.click = function () {
    if (!this.isConnected && forward(this)) return;
    return click.call(this);
  };
})();
)JS";

}  // namespace

std::optional<std::string> drop_bridge_config(std::string_view web_base_url,
                                              const std::vector<std::string>& host_origins) {
  auto url = boost::urls::parse_uri(boost::urls::string_view(web_base_url.data(), web_base_url.size()));
  if (!url) return std::nullopt;
  const std::string scheme = ascii_lowercase(std::string(url->scheme()));
  if ((scheme != "http" && scheme != "https") || !url->has_authority() || url->encoded_host().empty())
    return std::nullopt;
  std::string origin = scheme + "://" + ascii_lowercase(std::string(url->encoded_host_and_port()));
  const std::string default_port = scheme == "https" ? ":443" : ":80";
  if (origin.ends_with(default_port)) origin.resize(origin.size() - default_port.size());
  std::string path(url->encoded_path());
  while (path.ends_with('/')) path.pop_back();

  nlohmann::ordered_json config;
  config["origin"] = origin;
  config["path"] = path;
  config["hostOrigins"] = host_origins;
  return dump_compact(config);
}

std::string build_drop_bridge_script(const std::optional<std::string>& web_base_url,
                                     const std::vector<std::string>& host_origins) {
  if (!web_base_url) return {};
  auto config = drop_bridge_config(*web_base_url, host_origins);
  if (!config) return {};
  return replace_all(kTemplate, kDropConfigMarker, *config);
}

}  // namespace corvane::app
