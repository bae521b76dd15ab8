// The online document links of an older database: categories matched by name, documents by
// URL, the older cached text kept as content with a note that it may be out of date.
#pragma once

#include "core/error.h"
#include "services/db/sqlite.h"
#include "services/legacy_import/legacy_report.h"

namespace corvane::services::legacy_import {

inline constexpr std::string_view kLegacyDocumentWarning =
    "从旧版迁移的历史缓存内容，可能已不是最新版本";

Status import_legacy_online_documents(db::Connection& legacy, db::Connection& current,
                                      LegacySyncReport& report);

}  // namespace corvane::services::legacy_import
