/*
 * Fetches the full list of public announcements page by page, or reuses the caller's cached copy
 * when the server says it is unchanged. query_announcements carries the entity tag of page 0
 * through the later requests, so that the pages belong to one version of the list. Each page is
 * capped in size, parsed strictly and checked item by item before its items join the result. A
 * failure at any page ends the query without a partial list, and the cache takes a new entry only
 * after the last page.
 */
#include "services/cloud_announcements/announcement_query.h"

#include <set>

#include "core/hash.h"
#include "core/http_client.h"
#include "core/json_strict.h"
#include "core/text.h"
#include "core/time_util.h"

namespace corvane::services::cloud_announcements {
namespace {

struct Page {
  bool has_more = false;
  static constexpr auto json_fields() { return json_record<Page>("Page", json_field("hasMore", &Page::has_more)); }
};

struct Response {
  bool success = false;
  std::vector<Announcement> data;
  Page page;
  static constexpr auto json_fields() {
    return json_record<Response>("Response", json_field("success", &Response::success),
                                 json_field("data", &Response::data), json_field("page", &Response::page));
  }
};

Error failure(std::string_view kind) { return Error::plain(std::string(kind)); }

bool well_formed_etag(std::string_view tag) {
  if (tag.size() < 2 || tag.size() > kMaxEtagBytes) return false;
  if (tag.front() != '"' || tag.back() != '"') return false;
  for (std::size_t i = 1; i + 1 < tag.size(); ++i) {
    const auto b = static_cast<unsigned char>(tag[i]);
    // Allows visible ASCII except an inner quote (0x22). Weak tags such as W/"a" have already
    // failed above, as they do not begin with a quote.
    if (b != 0x21 && (b < 0x23 || b > 0x7E)) return false;
  }
  return true;
}

// The page's entity tag: none, one well-formed tag (repeated unchanged at most), or an error.
Result<std::optional<std::string>> entity_tag(const HttpResponse& r) {
  std::optional<std::string> tag;
  for (const auto& [name, value] : r.headers) {
    if (name != "etag") continue;
    if (!well_formed_etag(value)) return failure(kInvalidResponse);
    if (tag && *tag != value) return failure(kInvalidResponse);
    tag = value;
  }
  return tag;
}

bool is_date_time(std::string_view text) { return parse_rfc3339(text).ok(); }

}  // namespace

// The id is limited in bytes, title and body in characters. Expiry need only be a readable time: a
// past one is still valid.
bool Announcement::is_valid() const {
  return visibility == "public" && !id.empty() && id.size() <= kMaxIdBytes && !is_blank(title) &&
         char_count(title) <= kMaxTitleChars && char_count(body) <= kMaxBodyChars &&
         is_date_time(published_at) && (!expires_at || is_date_time(*expires_at));
}

std::string announcement_scope(std::string_view query_url) {
  std::string text = "public\n";
  text += query_url;
  return sha256_hex(text);
}

Task<Result<std::vector<Announcement>>> query_announcements(HttpClient& http, std::string query_url,
                                                            AnnouncementCache& cache,
                                                            AnnouncementQueryOptions options) {
  // An entry for another URL would lend its tag to the wrong list. It is dropped before the
  // request, so it is gone even if the query fails.
  if (cache.entry && cache.entry->url != query_url) cache.entry.reset();
  std::vector<Announcement> result;
  std::set<std::string, std::less<>> seen;
  std::optional<std::string> first_tag;

  for (std::size_t page = 0; page < kMaxPages; ++page) {
    HttpRequest req;
    req.url = query_url + "?limit=" + std::to_string(kPageSize) + "&offset=" + std::to_string(kPageSize * page);
    const auto limit = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(options.request_timeout),
                                std::chrono::milliseconds(1));
    req.timeout_total = limit;
    req.timeout_connect = limit;
    req.follow_redirects = false;
    if (page == 0 && cache.entry) req.headers.emplace_back("If-None-Match", cache.entry->etag);
    // A server whose list has changed since page 0 answers 412, which falls to the default case as
    // a failed query.
    if (page > 0 && first_tag) req.headers.emplace_back("If-Match", *first_tag);
    // The body is collected here so that one over the cap reads as a bad answer, not as a
    // failed request.
    auto body = std::make_shared<std::string>();
    auto over_cap = std::make_shared<bool>(false);
    req.on_body = [body, over_cap](std::string_view chunk) {
      if (body->size() + chunk.size() > kMaxPageBodyBytes) {
        *over_cap = true;
        return false;
      }
      body->append(chunk);
      return true;
    };
    auto sent = co_await http.send(std::move(req));
    // Tested before sent, because refusing a chunk can make the send itself fail.
    if (*over_cap) co_return failure(kInvalidResponse);
    if (!sent) co_return failure(kQueryFailed);
    auto tag = entity_tag(*sent);
    if (!tag) co_return std::move(tag).error();

    switch (sent->status) {
      case 200:
        break;
      case 304:
        if (page > 0) co_return failure(kQueryFailed);
        if (!cache.entry) co_return failure(kInvalidResponse);
        if (*tag && **tag != cache.entry->etag) co_return failure(kInvalidResponse);
        co_return cache.entry->items;
      case 401:
      case 403:
        co_return failure(kAuthFailed);
      case 404:
      case 501:
        co_return failure(kUnsupported);
      default:
        co_return failure(kQueryFailed);
    }
    if (page == 0) {
      first_tag = *tag;
    } else if (*tag != first_tag) {
      // Catches a server that ignores If-Match and serves a page of another version.
      co_return failure(kQueryFailed);
    }

    auto parsed = parse_json_strict(*body);
    if (!parsed) co_return failure(kInvalidResponse);
    auto response = read_json_record<Response>(*parsed);
    if (!response || !response->success) co_return failure(kInvalidResponse);
    for (const auto& a : response->data)
      if (!a.is_valid()) co_return failure(kInvalidResponse);
    const bool more = response->page.has_more;
    // An empty page that promises more would make no progress, and without a tag later pages could
    // not be tied to page 0. Because of this line, first_tag is set on every page after the first.
    if (more && (response->data.empty() || !first_tag)) co_return failure(kInvalidResponse);
    // An id seen earlier is skipped, so the first occurrence wins and keeps its place.
    for (auto& a : response->data)
      if (seen.insert(a.id).second) result.push_back(std::move(a));
    if (more) continue;

    // Without a tag the list cannot be revalidated later, so nothing is kept and an older entry is
    // cleared.
    if (first_tag)
      cache.entry = AnnouncementCache::Entry{query_url, *first_tag, result};
    else
      cache.entry.reset();
    co_return result;
  }
  co_return failure(kPageLimit);
}

}  // namespace corvane::services::cloud_announcements
