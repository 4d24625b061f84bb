/*
 * Turns the map of car id to password into a JSON file of encrypted values and back. Writing gets
 * or makes the key, encrypts value by value and then replaces the file in one write. Reading
 * decrypts what it can and hands plain values straight on, after which the same write path
 * encrypts them on disk. The prefix alone tells an encrypted value from a plain one. Both public
 * operations take one shared mutex, which a caller may already hold for a read-change-write.
 */
#include "vehicle/secrets.hpp"

#include <openssl/evp.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "auth/crypto.hpp"
#include "core/environment.hpp"
#include "qlm_core/files.hpp"
#include "qlm_core/json.hpp"
#include "qlm_core/log.hpp"
#include "vehicle/store.hpp"

namespace qlm_box::vehicle {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSecretsLog = "qlm_box::vehicle";
// Marks a stored value as encrypted: base64url of nonce, cipher text and tag follows.
constexpr std::string_view kPrefix = "aes256gcm:";
// AES-256 takes a key of exactly 32 bytes; the same number decides whether a key file is accepted.
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
// With the 12-byte nonce this makes 28 bytes the shortest valid value, that of an empty password.
constexpr std::size_t kTagSize = 16;

// Recursive because a caller holding lock_secrets() goes on to call secrets() and save_secrets(),
// which lock again on the same thread; a plain mutex would deadlock there.
std::recursive_mutex SECRETS_MUTEX;

using Ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// An empty view may hold a null pointer, and EVP calls give null arguments a meaning of their own,
// so empty input goes in as a valid pointer with length 0.
const unsigned char* bytes_of(std::string_view s) {
  static const unsigned char kNone = 0;
  return s.empty() ? &kNone : reinterpret_cast<const unsigned char*>(s.data());
}

// The key file's 32 bytes, or none when it is missing or of another size.
std::optional<std::string> read_key() {
  const fs::path file = data_dir() / kSecretsKeyFile;
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  auto bytes = read_existing(file);
  // A file of 31 or 33 bytes counts as no key. It stays where it is here; moving it away is left
  // to key_for_writing().
  if (!bytes || bytes->size() != kKeySize) return std::nullopt;
  return bytes;
}

// The key, made and stored when there is none yet.
std::expected<std::string, std::string> key_for_writing() {
  // An existing key must be reused, since values already encrypted under it could not be read with
  // a new one.
  if (auto key = read_key()) return std::move(*key);
  const fs::path file = data_dir() / kSecretsKeyFile;
  std::error_code ec;
  // symlink_status looks at the entry itself, so even a dangling link counts as existing and is
  // moved away before the new key is written.
  if (fs::exists(fs::symlink_status(file, ec))) set_aside(file, "kein Schlüssel von 32 Byte");
  std::string key;
  try {
    key = auth::random(kKeySize);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // The key has to be on disk before anything is encrypted with it; otherwise the values would be
  // unreadable after this call.
  if (auto r = qlm_core::write_file_whole(file, key, qlm_core::kSecretMode); !r) return std::unexpected(r.error());
  return key;
}

// Builds nonce, cipher text and tag in one buffer and encodes it behind the prefix. A password of
// 8 bytes gives 12 + 8 + 16 = 36 bytes, thus 48 base64url characters and 58 with the prefix.
std::expected<std::string, std::string> protect(const std::string& key, const std::string& id,
                                                const std::string& password) {
  std::string nonce;
  try {
    // Each call draws a fresh nonce, because GCM loses its protection when a nonce repeats under
    // one key.
    nonce = auth::random(kNonceSize);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  Ctx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::string out = nonce;
  // Sized in full before the pointer below is taken; growing the string later could move its
  // buffer.
  out.resize(kNonceSize + password.size() + kTagSize);
  auto* cipher = reinterpret_cast<unsigned char*>(out.data() + kNonceSize);
  int len = 0, fin = 0;
  // The order matters: cipher, nonce length, then key and nonce. The id goes in with a null
  // output, so the tag covers it though it is not part of the result. The tag can be fetched only
  // after the final step.
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes_of(key), bytes_of(nonce)) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes_of(id), static_cast<int>(id.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), cipher, &len, bytes_of(password), static_cast<int>(password.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), cipher + len, &fin) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          cipher + password.size()) == 1;
  if (!ok) return std::unexpected("Verschlüsselung fehlgeschlagen");
  return std::string(kPrefix) + auth::b64url(out);
}

// Expects a value that carries the prefix, as is_protected() has checked. A missing key, bad
// encoding, short data and a failed tag check all give none, without telling them apart.
std::optional<std::string> unprotect(const std::optional<std::string>& key, const std::string& id,
                                     std::string_view stored) {
  if (!key) return std::nullopt;
  const auto raw = auth::b64url_decode(stored.substr(kPrefix.size()));
  // Anything under 28 bytes would make the cipher length below wrap around.
  if (!raw || raw->size() < kNonceSize + kTagSize) return std::nullopt;
  const std::string_view nonce = std::string_view(*raw).substr(0, kNonceSize);
  const std::string_view cipher = std::string_view(*raw).substr(kNonceSize, raw->size() - kNonceSize - kTagSize);
  // A copy, because the control call takes a non-const pointer.
  std::string tag = raw->substr(raw->size() - kTagSize);
  Ctx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::string plain(cipher.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  int len = 0, fin = 0;
  // The final step compares the tag, so it must be set before. The text is already in the buffer
  // by then, which is why it is dropped unless every step succeeded.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes_of(*key), bytes_of(nonce)) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes_of(id), static_cast<int>(id.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), out, &len, bytes_of(cipher), static_cast<int>(cipher.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out + len, &fin) == 1;
  if (!ok) return std::nullopt;
  return plain;
}

bool is_protected(std::string_view stored) { return stored.starts_with(kPrefix); }

// Car id → value written whole, every value encrypted; with `keep_protected` the values that
// are encrypted already stay as they are.
std::expected<void, std::string> write_stored(qlm_core::json::LastWinsMap<std::string> stored, bool keep_protected) {
  // Fetched at the first value that needs it, so an empty map creates no key file.
  std::optional<std::string> key;
  for (auto& [id, value] : stored) {
    if (keep_protected && is_protected(value)) continue;
    if (!key) {
      auto k = key_for_writing();
      if (!k) return std::unexpected(k.error());
      key = std::move(*k);
    }
    auto p = protect(*key, id, value);
    // Leaving here happens before the file is touched, so one failed value keeps the whole old
    // file.
    if (!p) return std::unexpected(p.error());
    value = std::move(*p);
  }
  return qlm_core::write_file_whole(data_dir() / kSecretsFile, qlm_core::json::write(stored), qlm_core::kSecretMode);
}

}  // namespace

std::unique_lock<std::recursive_mutex> lock_secrets() { return std::unique_lock(SECRETS_MUTEX); }

Secrets secrets() {
  const auto lock = lock_secrets();
  const fs::path file = data_dir() / kSecretsFile;
  const auto text = read_existing(file);
  // An empty file means no passwords and is not set aside.
  if (!text || text->empty()) return {};
  auto stored = qlm_core::json::read<qlm_core::json::LastWinsMap<std::string>>(*text);
  if (!stored) {
    // The reader's message may quote a value: the reason stays general.
    set_aside(file, "kein JSON-Objekt mit Texten");
    return {};
  }

  // May be none: plain values are still read then, while each encrypted one ends in the warning
  // below.
  const auto key = read_key();
  Secrets out;
  bool plain = false;
  for (const auto& [id, value] : *stored) {
    if (!is_protected(value)) {
      out[id] = value;
      plain = true;
    } else if (auto pw = unprotect(key, id, value)) {
      out[id] = std::move(*pw);
    } else {
      // The entry is missing from the result, but the rewrite below keeps its stored text
      // unchanged.
      qlm_core::log::warn(kSecretsLog, "Kennwort des Fahrzeugs " + id + " nicht lesbar (beschädigt oder anderer Schlüssel)");
    }
  }
  // Plain values of earlier versions stay on disk no longer than this read.
  if (plain)
    if (auto r = write_stored(std::move(*stored), true); !r)
      qlm_core::log::warn(kSecretsLog, "Kennwörter nicht verschlüsselt gespeichert: " + r.error());
  // Returned even when the rewrite failed; the passwords were read all the same.
  return out;
}

std::expected<void, std::string> save_secrets(const Secrets& passwords) {
  const auto lock = lock_secrets();
  qlm_core::json::LastWinsMap<std::string> stored(passwords.begin(), passwords.end());
  // The map holds passwords, not stored forms, so even one that happens to begin with the prefix
  // gets encrypted.
  return write_stored(std::move(stored), false);
}

}  // namespace qlm_box::vehicle
