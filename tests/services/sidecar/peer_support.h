// Helpers of the provisioning tests: scratch folders, tar.gz archives written with libarchive,
// the Node package server of tests/peers, and an EventSink that records.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/hash.h"
#include "services/sidecar/integrity.h"
#include "support/node_peer.h"
#include "support/recording_sink.h"
#include "support/test_util.h"

namespace corvane::testing {

namespace fs = std::filesystem;

using test::read_file;
// The name the application tests of the sidecar commands use.

inline void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

struct TarEntry {
  std::string path;
  std::string content;
  mode_t mode = 0644;
  char type = 'f';  // 'f' file, 'd' folder, 'l' symbolic link, 'h' hard link, 'p' FIFO
  std::string link;
};

// Writes a gzip-compressed tar archive; entries are written exactly as given (also unsafe
// ones, which is the point).
inline void write_tgz(const fs::path& path, const std::vector<TarEntry>& entries) {
  fs::create_directories(path.parent_path());
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_filename(a, path.c_str());
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.path.c_str());
    archive_entry_set_perm(en, e.mode);
    switch (e.type) {
      case 'd': archive_entry_set_filetype(en, AE_IFDIR); break;
      case 'l':
        archive_entry_set_filetype(en, AE_IFLNK);
        archive_entry_set_symlink(en, e.link.c_str());
        break;
      case 'h':
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_hardlink(en, e.link.c_str());
        break;
      case 'p': archive_entry_set_filetype(en, AE_IFIFO); break;
      default:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_size(en, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(a, en);
    if (e.type == 'f' && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
}

inline std::string file_sri(const fs::path& p) { return sha512_sri(read_file(p)); }

// Where the tests keep the real runtime packages once fetched: ~/.cache/corvane-test-downloads
// (or $XDG_CACHE_HOME/corvane-test-downloads).
inline fs::path test_download_cache() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && *xdg == '/') return fs::path(xdg) / "corvane-test-downloads";
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "/tmp") / ".cache" / "corvane-test-downloads";
}

// True when `file` exists and matches the manifest's SHA-512 `integrity`.
inline bool cached_copy_ok(const fs::path& file, const std::string& integrity) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return false;
  auto ok = sidecar::verify_package_checksum(file, integrity);
  return ok.ok() && *ok;
}

// tests/peers/package-server.mjs, started on 127.0.0.1 with a route file the test rewrites.
class PackageServer {
 public:
  explicit PackageServer(fs::path config) : config_(std::move(config)) {
    set_routes(nlohmann::json::object());  // the peer reads its routes as it starts
    peer_ = std::make_unique<corvane::test::NodePeer>("package-server.mjs",
                                                      std::vector<std::string>{config_.string()});
  }

  bool running() const { return peer_->running(); }
  std::string base() const { return peer_->base(); }
  // Requests so far for a path.
  int hits(const std::string& path) const {
    auto text = read_file(config_.string() + ".hits.json");
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object() || !j.contains(path)) return 0;
    return j.at(path).get<int>();
  }
  void set_routes(const nlohmann::json& routes) {
    write_file(config_, nlohmann::json{{"routes", routes}}.dump());
  }

 private:
  fs::path config_;
  std::unique_ptr<corvane::test::NodePeer> peer_;
};

// The shared recording sink, with the provisioning states in order.
class RecordingSink : public corvane::test::RecordingSink {
 public:
  // The states in order, runs of the same state collapsed ("downloading" repeats per chunk).
  std::vector<std::string> states(std::string_view event) const {
    std::vector<std::string> out;
    for (const auto& p : payloads(event)) {
      std::string s = p.at("state").get<std::string>();
      if (out.empty() || out.back() != s) out.push_back(s);
    }
    return out;
  }
};

}  // namespace corvane::testing
