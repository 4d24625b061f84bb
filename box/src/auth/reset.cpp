#include "auth/reset.hpp"

#include <cstdio>
#include <memory>
#include <mutex>
#include <set>

#include "http/api.hpp"
#include "auth/crypto.hpp"
#include "auth/login_file.hpp"
#include "auth/guard.hpp"
#include "auth/login.hpp"
#include "auth/password.hpp"
#include "qlm_core/clock.hpp"
#include "qlm_core/localtime.hpp"
#include "qlm_core/text.hpp"
#include "qlm_store/store.hpp"

#ifndef QLM_RESET_PUBLIC_KEY
#error "QLM_RESET_PUBLIC_KEY (64 hex digits) is set by the build"
#endif

namespace qlm_box::auth {
namespace {

constexpr std::string_view kPrefix = "QLR1-";
constexpr const char* kBroken = "Der Rücksetz-Code ist beschädigt.";
constexpr const char* kUsed = "Dieser Rücksetz-Code wurde schon verwendet. Bitte bei BRENNICK einen neuen anfordern.";

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

}  // namespace

std::string local_today() {
  const auto t = qlm_core::to_local(qlm_core::now_ms());
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.year, t.month, t.day);
  return buf;
}

namespace {

// The used-code list and the codes being redeemed right now, under one lock: of two requests
// with the same code only one gets past the check, and two different codes that succeed at
// once both end up in the list.
std::mutex CODES_MUTEX;
std::set<std::string> IN_PROGRESS;

bool listed(const std::string& list, const std::string& n) {
  std::size_t from = 0;
  for (;;) {
    const auto comma = list.find(',', from);
    if (std::string_view(list).substr(from, comma - from) == n) return true;
    if (comma == std::string::npos) return false;
    from = comma + 1;
  }
}

// A code held from its check until it is recorded or its request has failed.
class CodeHold {
 public:
  static std::optional<CodeHold> take(qlm_store::Store* store, const std::string& n) {
    std::lock_guard lock(CODES_MUTEX);
    if (IN_PROGRESS.contains(n)) return std::nullopt;
    const auto list = store ? store->get_kv("auth_resets") : std::nullopt;
    if (list && !list->empty() && listed(*list, n)) return std::nullopt;
    IN_PROGRESS.insert(n);
    return CodeHold(n);
  }
  CodeHold(CodeHold&& o) noexcept : n_(std::move(o.n_)), held_(o.held_) { o.held_ = false; }
  CodeHold(const CodeHold&) = delete;
  CodeHold& operator=(const CodeHold&) = delete;
  CodeHold& operator=(CodeHold&&) = delete;
  ~CodeHold() {
    if (!held_) return;
    std::lock_guard lock(CODES_MUTEX);
    IN_PROGRESS.erase(n_);
  }
  // Appends the code to "auth_resets"; a failed write is ignored (the code then stays usable).
  void record(qlm_store::Store* store) {
    std::lock_guard lock(CODES_MUTEX);
    if (store) {
      const auto old = store->get_kv("auth_resets").value_or("");
      (void)store->set_kv("auth_resets", old.empty() ? n_ : old + "," + n_);
    }
    IN_PROGRESS.erase(n_);
    held_ = false;
  }

 private:
  explicit CodeHold(std::string n) : n_(std::move(n)) {}
  std::string n_;
  bool held_ = true;
};

// A reset whose code has passed every check, its one-time number held.
struct Checked {
  std::shared_ptr<const Context> ctx;
  std::shared_ptr<CodeHold> hold;
  std::shared_ptr<const std::string> password;
};

// Steps up to the used-code check, without waiting: the reset to carry out, or the reply.
// `wrong_code` tells that the reply waits 1 s first.
std::expected<Checked, http::Response> check_reset(ResetReq& req, const ResetKey& key, bool& wrong_code) {
  Checked c;
  c.ctx = attached();
  if (!c.ctx) return std::unexpected(err(500, "Box startet noch."));
  auto attempt = begin_attempt();
  if (!attempt) return std::unexpected(err(429, "Zu viele Fehlversuche. Bitte in ein paar Minuten nochmal."));
  if (char_count(req.new_password) < kMinPasswordChars) {
    attempt->succeeded();
    return std::unexpected(err(400, "Das Kennwort braucht mindestens 8 Zeichen."));
  }
  const auto box = c.ctx->box_id ? c.ctx->box_id() : std::string();
  auto n = verify_reset_code(req.code, box, local_today(), key);
  if (!n) {
    attempt->failed();
    wrong_code = true;
    return std::unexpected(err(401, n.error()));
  }
  attempt->succeeded();
  auto hold = CodeHold::take(c.ctx->store, *n);
  if (!hold) return std::unexpected(err(401, kUsed));
  c.hold = std::make_shared<CodeHold>(std::move(*hold));
  c.password = std::make_shared<const std::string>(std::move(req.new_password));
  return c;
}

// Saves the new login file, records the code and the decision; the reply.
http::Response finish_reset(const Checked& c, const AuthFile& fresh) {
  auto saved = update([&](const std::optional<AuthFile>& cur) -> std::expected<AuthFile, std::string> {
    return carry_over(fresh, cur);
  });
  if (!saved) return err(500, "Kennwort konnte nicht gespeichert werden: " + saved.error());
  c.hold->record(c.ctx->store);
  if (c.ctx->decide)
    c.ctx->decide("system", "Integrator-Kennwort zurückgesetzt",
                  "Mit einem Rücksetz-Code von BRENNICK neu festgelegt. Alle bisherigen Anmeldungen sind abgemeldet.");
  return with_cookie(nlohmann::json{{"ok", true}}, new_token(saved->secret));
}

}  // namespace


ResetKey builtin_reset_key() {
  static const ResetKey key = [] {
    const auto k = ed25519_key_from_hex(QLM_RESET_PUBLIC_KEY);
    // A malformed setting leaves a key that is no curve point: every code is then refused with
    // the internal-error text.
    return k ? *k : ResetKey{};
  }();
  return key;
}

std::expected<std::string, std::string> verify_reset_code(std::string_view code, std::string_view box_id,
                                                          std::string_view today, const ResetKey& key) {
  std::string text;
  for (const char32_t c : qlm_core::utf8_decode(code))
    if (!qlm_core::is_white_space(c)) qlm_core::utf8_append(text, c);
  if (!text.starts_with(kPrefix))
    return std::unexpected(std::string("Das ist kein Rücksetz-Code (er beginnt mit „QLR1-“)."));
  const std::string_view rest = std::string_view(text).substr(kPrefix.size());
  const auto dot = rest.find('.');
  if (dot == std::string_view::npos) return std::unexpected(std::string("Der Rücksetz-Code ist unvollständig."));
  const auto payload = b64url_decode(rest.substr(0, dot));
  if (!payload) return std::unexpected(std::string(kBroken));
  const auto signature = b64url_decode(rest.substr(dot + 1));
  if (!signature || signature->size() != 64) return std::unexpected(std::string(kBroken));
  const auto verified = ed25519_on_curve(key) ? ed25519_verify(key, *payload, *signature) : std::nullopt;
  if (!verified) return std::unexpected(std::string("Interner Fehler: öffentlicher Schlüssel ungültig."));
  if (!*verified)
    return std::unexpected(std::string("Der Rücksetz-Code ist ungültig."));
  auto parsed = qlm_core::json::read<ResetCode>(*payload);
  if (!parsed) return std::unexpected(std::string(kBroken));
  if (!same_ignoring_ascii_case(parsed->box, box_id))
    return std::unexpected(std::string("Der Rücksetz-Code gehört zu einer anderen Box."));
  if (today > std::string_view(parsed->until))
    return std::unexpected(
        std::string("Der Rücksetz-Code ist abgelaufen. Bitte bei BRENNICK einen neuen anfordern."));
  return std::move(parsed->n);
}

qlm_core::awaitable<http::Response> reset_password(ResetReq req, ResetKey key) {
  bool wrong_code = false;
  auto checked = check_reset(req, key, wrong_code);
  if (!checked) {
    if (wrong_code) co_await pause_after_wrong_guess();
    co_return std::move(checked.error());
  }
  auto job = [password = checked->password] { return fresh_integrator(*password); };
  const AuthFile fresh = co_await qlm_core::run_blocking(std::move(job));
  co_return finish_reset(*checked, fresh);
}

namespace detail {
void reset_codes_in_progress() {
  std::lock_guard lock(CODES_MUTEX);
  IN_PROGRESS.clear();
}
}  // namespace detail

}  // namespace qlm_box::auth
