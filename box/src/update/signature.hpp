#pragma once
// The signature check every downloaded update package must pass before anything of it is
// unpacked or put in place: Ed25519 over the package's exact bytes, the signature written in
// base64url without padding, checked against the update key built into the program.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qlm_box::update {

// The maker's update public key as 64 hex digits, a constant of the build: the shipped program
// has the maker's key, the test program a key made by the build. Nothing at run time changes it.
extern const std::string_view UPDATE_PUBLIC_KEY_HEX;

// The built-in key's bytes; empty when the hex text is not 32 bytes of hex.
std::vector<unsigned char> update_public_key();

// Accepts `package` when `signature` (white space around it ignored) is a valid Ed25519
// signature of exactly these bytes under `key`; the bytes are read where they lie. Otherwise
// "Signatur des Updates ist beschädigt." (not base64url of 64 bytes), "Interner Fehler:
// Update-Schlüssel ungültig." (not a valid Ed25519 public key) or "Signatur des Updates passt
// nicht – Update verworfen.".
std::expected<void, std::string> verify_signature(std::string_view package, std::string_view signature,
                                                  std::span<const unsigned char> key);

}  // namespace qlm_box::update
