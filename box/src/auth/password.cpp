/*
 * Sets the integrator password and changes the access mode, both as optimistic loops around the
 * login file. Each round takes a copy with current(), does the slow key derivation on the blocking
 * pool without holding a lock, then merges the result inside update(), where the file is compared
 * with the copy. If the integrator credential changed in between, the install step returns none
 * and the round starts again on the new file. The new secret made with each integrator password
 * ends the sessions signed under the old one.
 */
#include "auth/password.hpp"

#include "auth/crypto.hpp"
#include "auth/guard.hpp"
#include "auth/login.hpp"
#include "qlm_core/log.hpp"
#include "qlm_core/text.hpp"

namespace qlm_box::auth {
namespace {

constexpr std::string_view kPasswordLog = "qlm_box::auth";
constexpr const char* kBadRequest = "Ungültige Anfrage.";

// The integrator credential is still the one a password was checked against.
bool same_integrator(const std::optional<AuthFile>& a, const std::optional<AuthFile>& b) {
  // Two missing files count as equal, one missing file does not: of two simultaneous first
  // set-ups, the second finds a credential where it saw none and is judged again.
  if (!a || !b) return !a && !b;
  return a->salt == b->salt && a->hash == b->hash && a->iterations == b->iterations;
}

// Does `password` fit the file's integrator credential? A check that throws counts as no.
bool fits_integrator(const std::string& password, const AuthFile& file) noexcept {
  try {
    return check(password, file.salt, file.hash, file.iterations);
  } catch (const std::exception&) {
    return false;
  }
}

// Saves the new integrator password unless the credential it was judged against is gone; none
// then. (Plain functions: the file work stays out of the coroutines' frames.)
std::optional<http::Response> install_password(const AuthFile& fresh, const std::optional<AuthFile>& before) {
  bool stale = false;
  auto saved = update([&](const std::optional<AuthFile>& cur) -> std::expected<AuthFile, std::string> {
    // Only salt, hash and iterations are compared, so an access change made meanwhile does not
    // force another round. Carrying over from `cur` instead of `before` keeps that change.
    if (same_integrator(cur, before)) return carry_over(fresh, cur);
    stale = true;
    return std::unexpected(std::string());
  });
  // Tested before `saved`, because the stale case also arrives as an error, with an empty text.
  if (stale) return std::nullopt;
  if (!saved) return err(500, "Kennwort konnte nicht gespeichert werden: " + saved.error());
  qlm_core::log::info(kPasswordLog, before ? "Integrator-Kennwort geändert" : "Integrator-Kennwort festgelegt");
  // Signed with the secret just saved; a token under the previous one would already be invalid.
  return with_cookie(nlohmann::json{{"ok", true}}, new_token(saved->secret));
}

// The access change on the file as it is now; none when a new customer password was compared
// with an integrator password that is gone now.
std::optional<std::expected<nlohmann::json, std::string>> install_access(const AccessReq& req,
                                                                           const std::optional<AuthFile>& seen,
                                                                           const std::optional<Cred>& cred) {
  bool stale = false;
  std::string refused;
  auto saved = update([&](const std::optional<AuthFile>& cur) -> std::expected<AuthFile, std::string> {
    if (!cur) {
      // Kept apart from `saved.error()` so that this refusal is returned without the prefix for
      // failed saves.
      refused = "Zuerst ein Integrator-Kennwort festlegen.";
      return std::unexpected(refused);
    }
    // Without a new customer password nothing was compared with the integrator's, so the switches
    // apply to whichever file is there.
    if (cred && !same_integrator(cur, seen)) {
      stale = true;
      return std::unexpected(std::string());
    }
    // The copy keeps the secret, so sessions survive an access change; on a locked box that same
    // secret makes the save fail.
    AuthFile changed = *cur;
    changed.managed = req.managed;
    changed.customer_edit = req.managed && req.customer_edit;
    if (req.clear_customer_password) changed.customer.reset();
    // Comes after the reset: a request that both clears and sets the customer password ends with
    // the new one.
    if (cred) changed.customer = *cred;
    return changed;
  });
  if (stale) return std::nullopt;
  if (!saved) {
    if (!refused.empty()) return std::unexpected(refused);
    return std::unexpected("Konnte nicht gespeichert werden: " + saved.error());
  }
  nlohmann::json result = nlohmann::json::object();
  result["customer_edit"] = saved->customer_edit;
  result["customer_password"] = saved->customer.has_value();
  result["managed"] = saved->managed;
  result["ok"] = true;
  return result;
}

// The strings are shared so that each round's pool job can hold them without copying.
struct PasswordJob {
  bool integrator = false;  // the caller's role, noted before anything else
  std::shared_ptr<const std::string> old, next;
};

// The first steps of a password change, on the request alone.
std::expected<PasswordJob, http::Response> read_password_request(const http::Request& req) {
  PasswordJob job;
  job.integrator = role(req) == Role::integrator;
  if (req.body_too_long) return std::unexpected(err(400, kBadRequest));
  auto in = qlm_core::json::read<PasswordReq>(req.body);
  if (!in) return std::unexpected(err(400, kBadRequest));
  if (char_count(in->new_password) < kMinPasswordChars)
    return std::unexpected(err(400, "Das Kennwort braucht mindestens 8 Zeichen."));
  // On a first set-up this value is never checked.
  job.old = std::make_shared<const std::string>(in->old.value_or(""));
  job.next = std::make_shared<const std::string>(std::move(in->new_password));
  return job;
}

}  // namespace

std::size_t char_count(std::string_view text) { return qlm_core::utf8_decode(text).size(); }

AuthFile fresh_integrator(std::string_view password) {
  const Cred cred = make_cred(password);
  AuthFile f;
  f.salt = cred.salt;
  f.hash = cred.hash;
  f.iterations = cred.iterations;
  f.secret = b64url(random(32));
  return f;
}

AuthFile carry_over(AuthFile fresh, const std::optional<AuthFile>& previous) {
  fresh.managed = previous && previous->managed;
  fresh.customer_edit = previous && previous->customer_edit;
  fresh.customer = previous ? previous->customer : std::nullopt;
  return fresh;
}

AuthFile replace_password(std::string_view password, const std::optional<AuthFile>& previous) {
  return carry_over(fresh_integrator(password), previous);
}

std::optional<http::Response> password_precheck(const http::Request& req) {
  const auto type = req.header("content-type");
  if (!type || !http::is_json_type(*type)) return err(400, kBadRequest);
  if (const auto origin = req.header("origin"); origin && *origin != "http://" + req.header("host").value_or(""))
    return err(403, "Anfrage von einer fremden Seite abgelehnt.");
  return std::nullopt;
}

qlm_core::awaitable<http::Response> set_password(http::Request req) {
  auto job = read_password_request(req);
  if (!job) co_return std::move(job.error());
  bool integrator = job->integrator;
  const auto old = job->old;
  const auto next = job->next;
  for (;;) {
    const auto before = current();
    if (before && !integrator) co_return err(401, "Bitte zuerst anmelden.");
    if (before) {
      // Holds its own copy of the file and a share of the password, as it runs on the blocking
      // pool.
      auto check_old = [old, file = *before]() noexcept { return fits_integrator(*old, file); };
      if (!co_await qlm_core::run_blocking(std::move(check_old))) {
        co_await pause_after_wrong_guess();
        co_return err(401, "Bisheriges Kennwort falsch.");
      }
    }
    auto make = [next] { return fresh_integrator(*next); };
    const AuthFile fresh = co_await qlm_core::run_blocking(std::move(make));
    if (auto reply = install_password(fresh, before)) co_return std::move(*reply);
    // Another change came first: this request is judged again against the file as it is now.
    integrator = role(req) == Role::integrator;
  }
}

qlm_core::awaitable<std::expected<nlohmann::json, std::string>> set_access(AccessReq req) {
  // When false, `cred` stays empty and the loop ends in its first round, since only a new
  // credential can go stale.
  const bool new_customer = req.customer_password && !req.customer_password->empty();
  const auto customer_pw = std::make_shared<const std::string>(req.customer_password.value_or(""));
  for (;;) {
    const auto file = current();
    if (!file) co_return std::unexpected(std::string("Zuerst ein Integrator-Kennwort festlegen."));
    std::optional<Cred> cred;
    if (new_customer) {
      if (char_count(*customer_pw) < kMinPasswordChars)
        co_return std::unexpected(std::string("Das Kunden-Kennwort braucht mindestens 8 Zeichen."));
      // None means the password also fits the integrator's credential, which would leave the two
      // roles indistinguishable at login.
      auto work = [customer_pw, f = *file]() -> std::optional<Cred> {
        if (fits_integrator(*customer_pw, f)) return std::nullopt;
        return make_cred(*customer_pw);
      };
      cred = co_await qlm_core::run_blocking(std::move(work));
      if (!cred)
        co_return std::unexpected(std::string("Das Kunden-Kennwort muss sich vom Integrator-Kennwort unterscheiden."));
    }
    if (auto done = install_access(req, file, cred)) co_return std::move(*done);
  }
}

std::string_view access_mode_text(bool managed, bool customer_edit) {
  // `customer_edit` is ignored here, matching install_access, which stores it as false while
  // unmanaged.
  if (!managed) return "selbst betrieben";
  return customer_edit ? "vom Integrator betreut, Kunde darf Einstellungen ändern"
                       : "vom Integrator betreut, Kunde sieht nur die Kundenansicht";
}

}  // namespace qlm_box::auth
