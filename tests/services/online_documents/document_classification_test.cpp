// How a document link is classified by its service, and the small text rules the document
// commands normalise their input with.
#include "services/online_documents/document_store.h"

#include <gtest/gtest.h>

namespace corvane::services::online_documents {
namespace {

TEST(DocumentClassification, ProviderAndIdByHost) {
  struct Case {
    std::string url;
    std::string provider;
    // No value means that the link carries no id, which is different from an empty id: the Notion
    // link ending in "Page-" yields "" because nothing follows its last dash.
    std::optional<std::string> id;
  };
  // The decision rests on the host alone, after the user part and port are removed and case is
  // ignored. A longer host that merely starts or ends with a known name stays generic.
  const std::vector<Case> cases = {
      {"https://docs.qq.com/doc/DAbC123?tab=x", "tencent", "DAbC123"},
      {"https://docs.qq.com/sheet/SXyz", "tencent", "SXyz"},
      {"https://docs.qq.com/doc/", "tencent", std::nullopt},
      {"https://DOCS.QQ.COM/doc/Keep", "tencent", "Keep"},  // the id keeps its case
      {"https://www.yuque.com/team/book/abc123/?x=1#top", "yuque", "abc123"},
      {"https://www.yuque.com/", "yuque", std::nullopt},
      {"https://yuque.com/team/readme.md", "yuque", std::nullopt},
      {"https://www.notion.so/My-Page-0123abcd", "notion", "0123abcd"},
      {"https://notion.so/0123abcd", "notion", "0123abcd"},
      {"https://www.notion.so/team/Page-", "notion", ""},
      {"https://user@docs.qq.com:8443/doc/Port", "tencent", "Port"},
      {"docs.qq.com/doc/NoScheme", "tencent", "NoScheme"},
      // The service named elsewhere than in the host is no document of it.
      {"https://example.com/?u=docs.qq.com", "generic", std::nullopt},
      {"https://docs.qq.com.example.com/doc/X", "generic", std::nullopt},
      {"https://notdocs.qq.com/doc/X", "generic", std::nullopt},
      {"https://example.com/yuque.com/a", "generic", std::nullopt},
      {"mailto:someone@notion.so", "generic", std::nullopt},
  };
  for (const auto& c : cases) {
    auto k = classify_document_url(c.url);
    EXPECT_EQ(k.provider, c.provider) << c.url;
    EXPECT_EQ(k.provider_file_id, c.id) << c.url;
    // The warning is tied to the generic provider in both directions: a known service must come
    // without one.
    EXPECT_EQ(k.metadata_warning.has_value(), c.provider == "generic") << c.url;
    // The shorter lookup has to agree with the full classification for every link.
    EXPECT_EQ(document_provider_of(c.url), c.provider) << c.url;
  }
  EXPECT_EQ(classify_document_url("https://example.com/x").metadata_warning,
            "Metadata lookup is not configured for this provider");
}

TEST(DocumentClassification, TextHelpers) {
  // Trimming comes before the duplicate check, so " a" and "a" are one tag. The ideographic space
  // trims to nothing and is dropped. Case matters, so "B" and "b" both stay, in order of first
  // appearance.
  EXPECT_EQ(normalize_document_tags({" a", "a", "", "B", "b ", "\u3000", "B"}),
            (std::vector<std::string>{"a", "B", "b"}));
  EXPECT_EQ(trimmed_or(std::string("\u00a0 T \t"), "f"), "T");
  // The fallback is returned exactly as given; only the value itself is trimmed.
  EXPECT_EQ(trimmed_or(std::string("  "), " f "), " f ");
  EXPECT_EQ(trimmed_or(std::nullopt, "f"), "f");
  // The id ends at the "#" and is trimmed afterwards. The marker is matched with its case, so
  // /DOC/ does not count.
  EXPECT_EQ(id_after_marker("https://h/doc/ x #y", "/doc/"), "x");
  EXPECT_EQ(id_after_marker("https://h/DOC/x", "/doc/"), std::nullopt);
  EXPECT_EQ(last_url_path_segment("abc"), "abc");
  // The fragment is cut first, otherwise "d" would be the last segment; the empty segments from
  // the repeated slashes are then skipped.
  EXPECT_EQ(last_url_path_segment("https://h/a/b///#c/d"), "b");
}

}  // namespace
}  // namespace corvane::services::online_documents
