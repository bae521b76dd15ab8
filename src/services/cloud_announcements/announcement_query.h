// The announcement query: the complete current list of a source's announcements, fetched page
// by page (50 a page, at most 100 pages), every record checked and repeated ids dropped, or one
// failure kind. An entity tag makes the first page of the next query conditional: an unchanged
// list costs one request answered 304 without a body.
//
// Failure kinds (sent to the window as statuses): "unsupported" (404, 501), "auth_failed" (401,
// 403), "query_failed" (no usable answer: the request failed, another status, a redirect, 304 or
// 412 on a later page, an entity tag that changed between pages), "invalid_response" (a
// malformed or repeated entity tag, a body over 8 MiB or unreadable, success false, an invalid
// announcement, hasMore without a tag or on an empty page, a 304 the cache does not match) and
// "page_limit" (the 100th page still has more).
//
// A query that fails, or is abandoned at any await, leaves the cache as it was.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/record_codec.h"
#include "core/task.h"
#include "core/timeouts.h"

namespace corvane {
class HttpClient;
}

namespace corvane::services::cloud_announcements {

inline constexpr std::size_t kPageSize = 50;
inline constexpr std::size_t kMaxPages = 100;
inline constexpr std::size_t kMaxPageBodyBytes = 8u << 20;
inline constexpr std::size_t kMaxEtagBytes = 256;
inline constexpr std::size_t kMaxIdBytes = 256;
inline constexpr std::size_t kMaxTitleChars = 80;
inline constexpr std::size_t kMaxBodyChars = 20000;

inline constexpr std::string_view kUnsupported = "unsupported";
inline constexpr std::string_view kAuthFailed = "auth_failed";
inline constexpr std::string_view kQueryFailed = "query_failed";
inline constexpr std::string_view kInvalidResponse = "invalid_response";
inline constexpr std::string_view kPageLimit = "page_limit";

struct Announcement {
  std::string id;
  std::string title;
  std::string body;
  std::string published_at;
  std::optional<std::string> expires_at;
  std::string visibility;

  static constexpr auto json_fields() {
    return json_record<Announcement>(
        "Announcement", json_field("id", &Announcement::id), json_field("title", &Announcement::title),
        json_field("body", &Announcement::body), json_field("publishedAt", &Announcement::published_at),
        json_field("expiresAt", &Announcement::expires_at, json_null_when_absent),
        json_field("visibility", &Announcement::visibility));
  }
  bool is_valid() const;
  bool operator==(const Announcement&) const = default;
};

struct AnnouncementSnapshot {
  std::string scope;
  std::vector<Announcement> items;

  static constexpr auto json_fields() {
    return json_record<AnnouncementSnapshot>("AnnouncementSnapshot",
                                             json_field("scope", &AnnouncementSnapshot::scope),
                                             json_field("items", &AnnouncementSnapshot::items));
  }
};

// One watch task's memory of its last complete query.
struct AnnouncementCache {
  struct Entry {
    std::string url;
    std::string etag;  // with its quotes
    std::vector<Announcement> items;
  };
  std::optional<Entry> entry;
};

struct AnnouncementQueryOptions {
  Duration request_timeout = std::chrono::seconds(15);
};

// 64 lower-case hex digits: SHA-256 of "public\n" + the normalised query URL.
std::string announcement_scope(std::string_view query_url);

// The list, or an error whose text is the failure kind.
Task<Result<std::vector<Announcement>>> query_announcements(HttpClient& http, std::string query_url,
                                                            AnnouncementCache& cache,
                                                            AnnouncementQueryOptions options = {});

}  // namespace corvane::services::cloud_announcements
