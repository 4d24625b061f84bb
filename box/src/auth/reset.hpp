#pragma once
// POST /api/password/reset: a forgotten integrator password is set anew with a reset code from
// the box's maker. The code names the box, its last day and a one-time number, signed with the
// maker's Ed25519 key; the box checks it offline against the public half it carries, and each
// code works once.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "auth/crypto.hpp"
#include "http/router.hpp"
#include "qlm_core/json.hpp"

namespace qlm_box::auth {

using ResetKey = Ed25519Key;

// The key this build trusts: a build setting (64 hex digits).
ResetKey builtin_reset_key();

struct ResetReq {
  std::string code;
  std::string new_password;
  static constexpr auto json_record() {
    using namespace qlm_core::json;
    return record("ResetReq", array_form, field("code", &ResetReq::code, required),
                  field("new", &ResetReq::new_password, required));
  }
};

// The signed payload of a code.
struct ResetCode {
  std::uint32_t v = 0;  // format version: read, not checked
  std::string box;      // the box id the code is for
  std::string until;    // last valid day, "%Y-%m-%d", local time
  std::string n;        // one-time number
  static constexpr auto json_record() {
    using namespace qlm_core::json;
    return record("ResetCode", array_form, field("v", &ResetCode::v, required), field("box", &ResetCode::box, required),
                  field("until", &ResetCode::until, required), field("n", &ResetCode::n, required));
  }
};

// The code's `n` when it is valid for this box on this day (`today` as "%Y-%m-%d"), else the
// German text saying why not. No side effects; the used-code list is not looked at.
std::expected<std::string, std::string> verify_reset_code(std::string_view code, std::string_view box_id,
                                                          std::string_view today, const ResetKey& key);

// Today in the box's local time zone, "%Y-%m-%d" (the box's clock).
std::string local_today();

// The handler: 200 {"ok": true} with a new integrator session, or the error reply.
qlm_core::awaitable<http::Response> reset_password(ResetReq req, ResetKey key);

}  // namespace qlm_box::auth
