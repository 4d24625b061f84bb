#pragma once
// The box's cryptography: base64url, random bytes, password keys (PBKDF2-HMAC-SHA256),
// signatures (HMAC-SHA256, Ed25519) and comparisons whose time does not depend on the content.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qlm_box::auth {

// Bytes are held in std::string throughout (binary safe).
using Bytes = std::string;

// URL-safe alphabet (A-Z a-z 0-9 - _), no "=" padding.
std::string b64url(std::string_view bytes);
// None for anything but the canonical unpadded form: padding, a foreign character, a length
// that no byte count gives, or set bits after the last whole byte.
std::optional<Bytes> b64url_decode(std::string_view text);

// n bytes from the operating system's random source, drawn in pieces of at most 256 bytes.
// Throws std::runtime_error("Zufallszahlen: …") when the source fails; no weaker source is used.
Bytes random(std::size_t n);

// PBKDF2-HMAC-SHA256 with a 32-byte result; 0 iterations count as 1.
Bytes derive(std::string_view password, std::string_view salt, std::uint32_t iterations);

// Does the password match the credential? A salt text that is no valid base64url counts as the
// empty salt; a hash text that is none matches nothing. Uses the credential's own iterations.
bool check(std::string_view password, std::string_view salt_b64, std::string_view hash_b64,
           std::uint32_t iterations);

// Equality of two byte strings in a time that depends on their length only.
bool eq(std::string_view a, std::string_view b);

// base64url (43 characters) of HMAC-SHA256 of the message under the key.
std::string sign(std::string_view key, std::string_view message);

// An Ed25519 public key (a compressed Edwards point).
using Ed25519Key = std::array<unsigned char, 32>;

// 64 hex digits as the key's 32 bytes; none for anything else.
std::optional<Ed25519Key> ed25519_key_from_hex(std::string_view hex);

// Whether 32 bytes are the compressed form of a point of the Ed25519 curve (RFC 8032, 5.1.3).
// OpenSSL takes any 32 bytes as a public key and only fails the verification later, which
// would hide a broken key behind a failed signature.
bool ed25519_on_curve(std::span<const unsigned char> key);

// Whether `signature` is a valid Ed25519 signature of exactly `message` under `key`; none
// when the key cannot be used at all.
std::optional<bool> ed25519_verify(std::span<const unsigned char> key, std::string_view message,
                                   std::string_view signature);

}  // namespace qlm_box::auth
