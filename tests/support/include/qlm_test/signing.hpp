#pragma once
// Signing test update packages with Ed25519, as the maker signs its packages.
#include <string>
#include <string_view>

namespace qlm_test {

// The Ed25519 signature of `bytes` under the private key in the PEM file, in base64url
// without padding.
std::string sign_ed25519(const std::string& pem_file, std::string_view bytes);

// base64url without padding.
std::string base64url(std::string_view bytes);

}  // namespace qlm_test
