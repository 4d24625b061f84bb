/*
 * Decides whether a downloaded package may be used. The hex key of the build becomes bytes in
 * update_public_key, and verify_signature tests the signature's form, then the key and finally the
 * package, each stage with its own message.
 */
#include "update/signature.hpp"

#include "auth/crypto.hpp"
#include "qlm_core/text.hpp"

namespace qlm_box::update {

namespace {

constexpr std::string_view kBroken = "Signatur des Updates ist beschädigt.";
constexpr std::string_view kBadKey = "Interner Fehler: Update-Schlüssel ungültig.";
constexpr std::string_view kMismatch = "Signatur des Updates passt nicht – Update verworfen.";

}  // namespace

// An unusable hex text gives an empty vector, which verify_signature then refuses by its length as
// a bad key.
std::vector<unsigned char> update_public_key() {
  const auto key = auth::ed25519_key_from_hex(UPDATE_PUBLIC_KEY_HEX);
  return key ? std::vector<unsigned char>(key->begin(), key->end()) : std::vector<unsigned char>();
}

std::expected<void, std::string> verify_signature(std::string_view package, std::string_view signature,
                                                  std::span<const unsigned char> key) {
  const auto sig = auth::b64url_decode(qlm_core::trim_ascii_space(signature));
  if (!sig || sig->size() != 64) return std::unexpected(std::string(kBroken));
  if (key.size() != 32 || !auth::ed25519_on_curve(key)) return std::unexpected(std::string(kBadKey));
  // Ed25519 is one-shot: the whole package in one call, straight from the download buffer.
  const auto ok = auth::ed25519_verify(key, package, *sig);
  // No result means the check itself could not run; a result of false is a real mismatch.
  if (!ok) return std::unexpected(std::string(kBadKey));
  if (!*ok) return std::unexpected(std::string(kMismatch));
  return {};
}

}  // namespace qlm_box::update
