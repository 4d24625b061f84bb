/*
 * Generates a fresh key pair per object and keeps the raw public half beside it, so a test can
 * hand that half to the router or to the reset call it exercises. The code overloads build the
 * payload and pass it through sign, so a code verifies only against the public_key of the same
 * object.
 */
#pragma once
// A reset-code issuer of the tests' own: an Ed25519 key pair made with OpenSSL, codes signed
// with its private half.
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "auth/crypto.hpp"
#include "auth/reset.hpp"

namespace qlm_box::auth::test {

class Issuer {
 public:
  Issuer() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                   EVP_PKEY_CTX_free);
    EVP_PKEY* k = nullptr;
    if (ctx && EVP_PKEY_keygen_init(ctx.get()) == 1) EVP_PKEY_keygen(ctx.get(), &k);
    key_.reset(k);
    std::size_t n = public_.size();
    EVP_PKEY_get_raw_public_key(key_.get(), public_.data(), &n);
  }
  const ResetKey& public_key() const { return public_; }

  std::string sign(const std::string& payload) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::string sig(64, '\0');
    // In: the buffer's capacity; out: the bytes written. An Ed25519 signature is 64 bytes.
    std::size_t n = sig.size();
    // The digest stays null because Ed25519 hashes internally, which also requires the one-shot
    // EVP_DigestSign instead of update and final.
    EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
    return sig;
  }
  // "QLR1-" payload "." signature, both base64url without padding.
  std::string code(const std::string& payload) const { return "QLR1-" + b64url(payload) + "." + b64url(sign(payload)); }
  // The values go into the JSON unescaped, so they must hold no quotes or backslashes.
  std::string code(const std::string& box, const std::string& until, const std::string& n) const {
    return code(R"({"v":1,"box":")" + box + R"(","until":")" + until + R"(","n":")" + n + R"("})");
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
  ResetKey public_{};
};

}  // namespace qlm_box::auth::test
