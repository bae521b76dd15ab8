/*
 * Carries TFS settings from an older database into the current one. The old table comes in two
 * shapes, a JSON document under a key or a row of columns, and both are turned into the same
 * TfsConfigRow before the current configuration is looked at. Tokens are never copied in their old
 * form: they are decrypted or decoded and then encoded with the current codec, or dropped. A
 * separate reader picks the collection name that imported servers use from the current settings.
 */
#include "services/legacy_import/legacy_tfs_import.h"

#include <openssl/evp.h>

#include <memory>

#include "core/hash.h"
#include "core/json_strict.h"
#include "core/text.h"
#include "services/legacy_import/legacy_db.h"
#include "services/tfs_client/config_row.h"

namespace corvane::services::legacy_import {
namespace {

// Used as the collection name when the stored default is blank, and as the preferred pick in
// read_tfs_placeholder_values.
constexpr std::string_view kDefaultCollection = "QUENMARK-6.0";

// Accepts both letter cases. An odd length or one bad character rejects the whole text, while an
// empty text gives an empty string and not none.
std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "4f" the nibbles are 4 and 15, which gives the byte 4 * 16 + 15 = 79.
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

struct StoredCollection {
  std::string name;
  std::string url;
  // Kept optional so that an absent flag differs from false; record_from_stored counts an absent
  // one as accessible.
  std::optional<bool> accessible;
  static Result<StoredCollection> read_json(const nlohmann::json& v) {
    JsonObjectReader r(v, "LegacyStoredTfsCollection", JsonRecordForm::object_or_array);
    StoredCollection c;
    c.name = r.required<std::string>("name");
    c.url = r.defaulted<std::string>("url", "");
    c.accessible = r.defaulted<std::optional<bool>>("accessible", std::nullopt);
    return r.finish(std::move(c));
  }
};

// Only a collection's name is required in this document; the other members have defaults. The
// token and its initialisation vector are hex texts that are of use only together.
struct StoredConfig {
  std::string default_collection;
  std::optional<std::string> encrypted_pat;
  std::optional<std::string> pat_iv;
  std::vector<StoredCollection> collections;
  static Result<StoredConfig> read_json(const nlohmann::json& v) {
    JsonObjectReader r(v, "LegacyStoredTfsConfig", JsonRecordForm::object_or_array);
    StoredConfig c;
    c.default_collection = r.defaulted<std::string>("defaultCollection", "");
    c.encrypted_pat = r.defaulted<std::optional<std::string>>("encryptedPat", std::nullopt);
    c.pat_iv = r.defaulted<std::optional<std::string>>("patIv", std::nullopt);
    c.collections = r.defaulted<std::vector<StoredCollection>>("collections", {});
    return r.finish(std::move(c));
  }
};

tfs::TfsConfigRow record_from_stored(const StoredConfig& c, const LegacyTfsImport& how) {
  tfs::TfsConfigRow row;
  const std::string collection =
      legacy_blank(c.default_collection) ? std::string(kDefaultCollection) : c.default_collection;
  // No built-in server: the imported settings ask the user for one when none is known.
  for (const auto& col : c.collections) {
    if (col.name != collection) continue;
    if (!legacy_blank(col.url)) {
      // The server address is the collection's address without its last segment: "server/tfs/Main"
      // for collection "Main" loses the 5 characters of "/Main" and leaves "server/tfs". An
      // address without that ending is taken whole.
      const std::string tail = "/" + collection;
      row.server_url = col.url.ends_with(tail) ? col.url.substr(0, col.url.size() - tail.size()) : col.url;
    }
    // The first entry with the chosen name settles the matter, even when its address is blank and
    // server_url stays empty.
    break;
  }
  for (const auto& col : c.collections) {
    if (legacy_blank(col.name)) continue;
    row.collections.push_back({col.name, col.accessible.value_or(true)});
  }
  // key_texts is tested because calling an empty std::function throws. If any step of the token's
  // recovery fails, encrypted_pat stays empty and the other settings are still carried.
  if (c.encrypted_pat && !legacy_blank(*c.encrypted_pat) && c.pat_iv && !legacy_blank(*c.pat_iv) && how.key_texts) {
    auto cipher = from_hex(legacy_trim(*c.encrypted_pat));
    auto iv = from_hex(legacy_trim(*c.pat_iv));
    // AES in CBC mode takes a 16-byte vector, so the stored text must have 32 hex digits after
    // trimming.
    if (cipher && iv && iv->size() == 16) {
      if (auto token = decrypt_legacy_pat(*cipher, *iv, how.key_texts()); token && how.codec) {
        row.encrypted_pat = how.codec->encode(*token);
      }
    }
  }
  row.status = "unverified";
  return row;
}

// A missing 'main' entry gives none, which the import treats as nothing to do. A value that does
// not parse is an error and stops the import of these settings.
Result<std::optional<tfs::TfsConfigRow>> read_key_value_form(db::Connection& legacy,
                                                             const LegacyTfsImport& how) {
  auto value = legacy.query_row<std::string>(
      "SELECT value FROM tfs_config WHERE key = 'main'", {},
      [](const db::Row& row) { return row.text(0); });
  if (!value) return std::move(value).error();
  if (!*value) return std::optional<tfs::TfsConfigRow>();
  auto stored = read_json_text<StoredConfig>(**value);
  if (!stored) return std::move(stored).error();
  return std::optional<tfs::TfsConfigRow>(record_from_stored(*stored, how));
}

Result<std::optional<tfs::TfsConfigRow>> read_row_form(db::Connection& legacy,
                                                       const LegacyTfsImport& how) {
  auto stmt = legacy.prepare(
      "SELECT server_url, encrypted_pat, status, latency, collections, default_project\n"
      "         FROM tfs_config\n"
      "         WHERE id = 1");
  if (!stmt) return std::move(stmt).error();
  auto more = stmt->step();
  if (!more) return std::move(more).error();
  if (!*more) return std::optional<tfs::TfsConfigRow>();
  const db::Row row = stmt->row();
  db::RowReader r(row);
  tfs::TfsConfigRow out;
  out.server_url = r.opt_text(0).value_or("");
  const std::string stored_pat = r.opt_text(1).value_or("");
  out.status = r.opt_text(2).value_or("unverified");
  auto latency = r.opt_i64(3);
  const std::string collections = r.opt_text(4).value_or("[]");
  out.default_project = r.opt_text(5);
  // The reader's errors surface here, before the values that need further conversion are added to
  // the row.
  auto done = r.finish(std::move(out));
  if (!done) return std::move(done).error();
  // A negative latency is left unset, since the cast would turn -1 into 18446744073709551615.
  if (latency && *latency >= 0) done->latency = static_cast<std::uint64_t>(*latency);
  // A list that does not parse leaves the collections as they were and does not fail the read.
  auto list = read_json_text<std::vector<tfs::TfsCollection>>(collections);
  if (list) done->collections = std::move(*list);
  // The older token is stored again in the current form; one that does not decode here
  // belongs to another key and is not carried.
  if (!stored_pat.empty() && how.codec) {
    if (auto token = how.codec->decode(stored_pat)) done->encrypted_pat = how.codec->encode(*token);
  }
  return std::optional<tfs::TfsConfigRow>(std::move(*done));
}

}  // namespace

std::optional<std::string> decrypt_legacy_pat(std::string_view ciphertext, std::string_view iv,
                                              const std::vector<std::string>& key_texts) {
  // With padding, CBC output is a whole number of 16-byte blocks and at least one, so other
  // lengths are refused before a key is tried.
  if (ciphertext.empty() || ciphertext.size() % 16 != 0 || iv.size() != 16) return std::nullopt;
  for (const auto& text : key_texts) {
    const std::string key = sha256(text);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        &EVP_CIPHER_CTX_free);
    if (!ctx) return std::nullopt;
    // OpenSSL may write up to one block more than it was given during an update, hence the 16
    // spare bytes.
    std::string plain(ciphertext.size() + 16, '\0');
    int len = 0, tail = 0;
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, k, v) != 1) continue;
    if (EVP_DecryptUpdate(ctx.get(), out, &len, reinterpret_cast<const unsigned char*>(ciphertext.data()),
                          static_cast<int>(ciphertext.size())) != 1) {
      continue;
    }
    // The final step checks the PKCS#7 padding; a wrong key almost always fails it.
    if (EVP_DecryptFinal_ex(ctx.get(), out + len, &tail) != 1) continue;
    // The buffer is cut to the bytes really written. A 20-byte token is stored as 32 bytes: the
    // update yields 16, holding the last block back, and the final step yields 4 after removing 12
    // bytes of padding.
    plain.resize(static_cast<std::size_t>(len + tail));
    // About one wrong key in 256 passes the padding check by chance, as a last byte of 1 is
    // enough. Text that is not UTF-8 therefore sends the loop on to the next key.
    if (is_valid_utf8(plain)) return plain;
  }
  return std::nullopt;
}

// A missing table or an empty record returns success without touching the report; a record held
// back by the current configuration counts as skipped. The old record is read first, so its errors
// are returned even when it would have been skipped.
Status import_legacy_tfs_config(db::Connection& legacy, db::Connection& current, bool replace_tfs,
                                LegacySyncReport& report, const LegacyTfsImport& how) {
  auto exists = legacy_table_exists(legacy, "tfs_config");
  if (!exists) return std::move(exists).error();
  if (!*exists) return {};
  auto cols = legacy_table_columns(legacy, "tfs_config");
  if (!cols) return std::move(cols).error();
  // The columns decide the shape: a table with both "key" and "value" holds the JSON document, any
  // other is read as columns.
  auto record = cols->contains("key") && cols->contains("value") ? read_key_value_form(legacy, how)
                                                                 : read_row_form(legacy, how);
  if (!record) return std::move(record).error();
  if (!*record) return {};
  auto present = tfs::read_tfs_config_row(current);
  if (!present) return std::move(present).error();
  // A saved list that cannot be read still belongs to a configuration the user made.
  const tfs::LegacySyncApplyOptions options{replace_tfs};
  if (!tfs::legacy_tfs_import_applies(options, present->row) ||
      (present->collections_damaged && !replace_tfs)) {
    ++report.tfs.skipped;
    return {};
  }
  tfs::TfsConfigRow row = std::move(**record);
  // When no token could be carried over, the current one is kept, so replacing the settings does
  // not erase a stored token.
  if (row.encrypted_pat.empty() && !present->row.encrypted_pat.empty()) {
    row.encrypted_pat = present->row.encrypted_pat;
  }
  if (auto s = tfs::write_tfs_config_row(current, row); !s) return s;
  // Counted only after the write succeeded; a failed write returns its error above.
  ++report.tfs.imported;
  return {};
}

Result<std::optional<TfsPlaceholderValues>> read_tfs_placeholder_values(db::Connection& current,
                                                                        const CredentialCodec& codec) {
  using None = std::optional<TfsPlaceholderValues>;
  auto read = tfs::read_tfs_config_row(current);
  if (!read) return std::move(read).error();
  const auto& row = read->row;
  if (read->collections_damaged || row.encrypted_pat.empty() || row.collections.empty()) return None();
  if (!codec.decode(row.encrypted_pat)) return None();
  TfsPlaceholderValues v;
  // A selected collection is used as it stands, without looking it up in the list.
  if (row.selected_collection) {
    v.collection = *row.selected_collection;
  } else {
    // The default name wins even when it is marked inaccessible, then the first accessible
    // collection, then the first of all. With "A" inaccessible and "B" accessible the pick is "B";
    // with both inaccessible it is "A". front() is valid because an empty list returned none
    // earlier.
    const tfs::TfsCollection* pick = nullptr;
    for (const auto& c : row.collections) {
      if (c.name == kDefaultCollection) {
        pick = &c;
        break;
      }
    }
    for (const auto& c : row.collections) {
      if (!pick && c.accessible) pick = &c;
    }
    v.collection = (pick ? *pick : row.collections.front()).name;
  }
  return None(std::move(v));
}

}  // namespace corvane::services::legacy_import
