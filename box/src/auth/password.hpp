#pragma once
// The integrator password (POST /api/password), the access mode with the customer password
// (PUT /api/access) and the new login file that every new integrator password brings: a new
// signing secret, so every earlier password session ends.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/login_file.hpp"
#include "http/router.hpp"
#include "qlm_core/json.hpp"

namespace qlm_box::auth {

// Integrator and customer passwords have at least this many characters (not bytes).
inline constexpr std::size_t kMinPasswordChars = 8;
// POST /api/password reads at most this much of its body.
inline constexpr std::uint64_t kPasswordBodyLimit = 65'536;

// Unicode scalar values; each invalid byte counts as one.
std::size_t char_count(std::string_view text);

struct PasswordReq {
  std::optional<std::string> old;  // the current integrator password; missing: the empty one
  std::string new_password;
  static constexpr auto json_record() {
    using namespace qlm_core::json;
    return record("PasswordReq", field("old", &PasswordReq::old), field("new", &PasswordReq::new_password, required));
  }
};

struct AccessReq {
  bool managed = false;
  bool customer_edit = false;                    // stored only while managed
  std::optional<std::string> customer_password;  // empty or missing: no change
  bool clear_customer_password = false;
  static constexpr auto json_record() {
    using namespace qlm_core::json;
    return record("AccessReq", field("managed", &AccessReq::managed, required),
                  field("customer_edit", &AccessReq::customer_edit, required),
                  field("customer_password", &AccessReq::customer_password),
                  field("clear_customer_password", &AccessReq::clear_customer_password));
  }
};

// The login file for a new integrator password: a fresh credential and secret, the access
// mode and the customer credential taken over from `previous` (not managed, no customer
// editing, no customer password without one). Slow: run it on the blocking pool.
AuthFile replace_password(std::string_view password, const std::optional<AuthFile>& previous);
// Its two halves: the slow one (credential and secret) ...
AuthFile fresh_integrator(std::string_view password);
// ... and the quick one, done under the login file's write lock.
AuthFile carry_over(AuthFile fresh, const std::optional<AuthFile>& previous);

// The checks of POST /api/password made on the head alone, before any body byte is read: a
// JSON content type, and no Origin header of another site (a page opened in the browser must
// not set the first password of a new box behind the user's back).
std::optional<http::Response> password_precheck(const http::Request& req);
// POST /api/password: the first integrator password, or a new one with the current one.
qlm_core::awaitable<http::Response> set_password(http::Request req);

// Changes the access mode and the customer password; the result is
// {"customer_edit", "customer_password", "managed", "ok"}. An error leaves the file as it was.
// The password work runs on the blocking pool.
qlm_core::awaitable<std::expected<nlohmann::json, std::string>> set_access(AccessReq req);
// How the box is run, in words, for the decision log.
std::string_view access_mode_text(bool managed, bool customer_edit);

}  // namespace qlm_box::auth
