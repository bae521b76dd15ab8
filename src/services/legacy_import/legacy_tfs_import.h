// The TFS settings of an older database, brought into the current TFS configuration. A
// configuration that is already set is replaced only when the user allowed it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "services/db/credential_codec.h"
#include "services/db/sqlite.h"
#include "services/legacy_import/legacy_report.h"

namespace corvane::services::legacy_import {

// The texts whose SHA-256 digests are tried as the AES-256 key of an older token. How the older
// release formed its key text is not known here, so the application passes none and such a
// token is not carried over; tests pass the text they encrypted with.
using LegacyPatKeyTexts = std::function<std::vector<std::string>()>;

struct LegacyTfsImport {
  const CredentialCodec* codec = nullptr;  // stores the carried token again
  LegacyPatKeyTexts key_texts;             // may be empty
};

Status import_legacy_tfs_config(db::Connection& legacy, db::Connection& current, bool replace_tfs,
                                LegacySyncReport& report, const LegacyTfsImport& how);

// AES-256-CBC with PKCS#7 padding under each candidate key in turn; the first that leaves valid
// padding and UTF-8 gives the token.
std::optional<std::string> decrypt_legacy_pat(std::string_view ciphertext, std::string_view iv,
                                              const std::vector<std::string>& key_texts);

// The collection the current TFS settings name for an imported server's environment, or none
// when no usable token or collection is saved. The token is decoded only to test it.
Result<std::optional<TfsPlaceholderValues>> read_tfs_placeholder_values(db::Connection& current,
                                                                        const CredentialCodec& codec);

}  // namespace corvane::services::legacy_import
