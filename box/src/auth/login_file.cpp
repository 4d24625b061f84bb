#include "auth/login_file.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "auth/crypto.hpp"
#include "core/environment.hpp"
#include "qlm_core/clock.hpp"
#include "qlm_core/env.hpp"
#include "qlm_core/files.hpp"
#include "qlm_core/log.hpp"
#include "qlm_core/text.hpp"
#include "qlm_store/store.hpp"

namespace qlm_box::auth {
namespace {

constexpr std::string_view kLog = "qlm_box::auth";

// The login module's process-wide state.
struct Guard {
  std::optional<AuthFile> cache;
  bool loaded = false;  // the file was loaded once since the box was attached (or saved)
  bool locked = false;  // the cache holds the stand-in of a damaged file
  Failures failures;
};

std::mutex STATE_MUTEX;
Guard STATE;

// Serialises every change of the file (save, update), from the copy to the save.
std::mutex WRITE_MUTEX;

std::mutex APP_MUTEX;
std::shared_ptr<const Context> APP;

std::shared_ptr<const Context> app() { return attached(); }

std::filesystem::path folder(const std::shared_ptr<const Context>& ctx) { return ctx ? ctx->data_dir : data_dir(); }

struct DiskFile {
  enum Kind { missing, ok, broken } kind = missing;
  AuthFile file;
  std::string error;
};

// "auth.json" is a few hundred bytes; anything much larger is not a login file.
constexpr std::size_t kFileMax = 64 * 1024;

DiskFile read_disk(const std::filesystem::path& dir) {
  DiskFile d;
  auto text = qlm_core::read_file_whole(dir / "auth.json", kFileMax);
  if (!text && text.error().missing) return d;
  d.kind = DiskFile::broken;
  if (!text) {
    d.error = "nicht lesbar (" + text.error().reason + ")";
    return d;
  }
  auto parsed = parse_file(*text);
  if (!parsed) {
    d.error = parsed.error();
    return d;
  }
  d.kind = DiskFile::ok;
  d.file = std::move(*parsed);
  return d;
}

// The mirror to restore from: the one under this box's id; else, when the box id itself was
// lost, the one the store holds under another id, as long as every mirror there says the same.
struct Mirror {
  bool any = false;  // the store holds at least one mirror
  std::expected<AuthFile, std::string> file = std::unexpected(std::string());
};

Mirror find_mirror(const Context& ctx) {
  Mirror m;
  if (!ctx.store) return m;
  if (auto own = ctx.store->get_kv(mirror_key(ctx))) {
    m.any = true;
    m.file = parse_file(*own);
    return m;
  }
  const auto all = ctx.store->kv_with_prefix("auth:");
  if (all.empty()) return m;
  m.any = true;
  const bool same = std::all_of(all.begin(), all.end(), [&](const auto& kv) { return kv.second == all.front().second; });
  if (!same) {
    m.file = std::unexpected("mehrere verschiedene Spiegel unter anderen Box-IDs");
    return m;
  }
  m.file = parse_file(all.front().second);
  return m;
}

// What a locked box answers with: no password matches an empty hash, and no token carries a
// signature under a key that was never stored anywhere.
AuthFile stand_in() {
  AuthFile f;
  f.iterations = 1;
  f.secret = b64url(random(32));
  return f;
}

std::expected<void, std::string> write_to(const std::filesystem::path& dir, const AuthFile& file) {
  const auto path = dir / "auth.json";
  if (auto r = qlm_core::write_file_whole(path, to_text(file, true), qlm_core::kSecretMode); !r) return r;
  std::error_code ec;
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, ec);  // already so; a failure is ignored
  return {};
}

// Renames a damaged "auth.json" to "auth.json.unlesbar-<ms>" (a link as the link), owner-only;
// the new name, or "" when it could not be kept (logged).
std::string keep_damaged(const std::filesystem::path& dir) {
  const std::string name = "auth.json.unlesbar-" + std::to_string(std::max<std::int64_t>(qlm_core::now_ms(), 0));
  std::error_code ec;
  std::filesystem::rename(dir / "auth.json", dir / name, ec);
  if (ec) {
    qlm_core::log::error(kLog, "Beschädigte auth.json nicht aufgehoben: " + ec.message());
    return "";
  }
  if (std::filesystem::is_regular_file(std::filesystem::symlink_status(dir / name, ec)))
    std::filesystem::permissions(dir / name, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ec);
  return name;
}

// The first load after attaching, under STATE_MUTEX: the file, else the mirror, else nothing;
// a file or mirror that exists but cannot be used locks the box.
void load(const Context& ctx) {
  const auto disk = read_disk(ctx.data_dir);
  STATE.locked = false;
  if (disk.kind == DiskFile::ok) {
    STATE.cache = disk.file;
    return;
  }
  STATE.cache.reset();
  auto mirror = find_mirror(ctx);
  auto& restored = mirror.file;
  if (restored) {
    // A damaged (or tampered) file is kept aside first, for a look at what happened to it.
    std::string kept;
    if (disk.kind == DiskFile::broken) kept = keep_damaged(ctx.data_dir);
    (void)write_to(ctx.data_dir, *restored);  // still used for this run; the next start restores again
    qlm_core::log::warn(kLog, disk.kind == DiskFile::broken
                                  ? "auth.json nicht lesbar (" + disk.error + ")" +
                                        (kept.empty() ? std::string() : ", aufgehoben als " + kept) +
                                        ", aus dem Spiegel wiederhergestellt"
                                  : std::string("auth.json fehlte, aus dem Spiegel wiederhergestellt"));
    if (ctx.decide)
      ctx.decide("system", "Zugangsdaten wiederhergestellt",
                 "Die Datei mit dem Integrator-Kennwort fehlte (gelöscht oder beschädigt). Die Box hat sie aus ihrer "
                 "Datenbank wiederhergestellt; das Kennwort gilt weiter. Ein vergessenes Kennwort setzt nur ein "
                 "Rücksetz-Code von BRENNICK zurück.");
    STATE.cache = std::move(*restored);
    return;
  }
  // Never set up: no password. Only when neither the file nor any mirror exists, whatever the
  // box id: losing both "auth.json" and "box-id" must not open the box.
  if (disk.kind == DiskFile::missing && !mirror.any) return;
  std::string why = disk.kind == DiskFile::broken ? "auth.json ist nicht lesbar (" + disk.error + ")" : "auth.json fehlt";
  why += mirror.any ? " und ihr Spiegel in der Datenbank ebenfalls (" + restored.error() + ")"
                : " und die Datenbank hat keinen Spiegel davon";
  qlm_core::log::error(kLog, "Zugangsdaten nicht verwendbar: " + why +
                                 ". Die Box bleibt gesperrt, bis ein neues Integrator-Kennwort mit einem "
                                 "Rücksetz-Code gesetzt ist.");
  STATE.cache = stand_in();
  STATE.locked = true;
}

std::expected<void, std::string> save_locked(const AuthFile& file) {
  {
    std::lock_guard lock(STATE_MUTEX);
    if (STATE.locked && STATE.cache && file.secret == STATE.cache->secret)
      return std::unexpected(std::string(
          "Die Zugangsdaten der Box sind beschädigt. Bitte zuerst mit einem Rücksetz-Code ein neues "
          "Integrator-Kennwort festlegen."));
  }
  const auto ctx = app();
  if (auto r = write_to(folder(ctx), file); !r) return r;
  if (ctx && ctx->store) {
    if (auto r = ctx->store->set_kv(mirror_key(*ctx), to_text(file, false)); !r)
      qlm_core::log::warn(kLog, "Spiegel der Zugangsdaten nicht gespeichert: " + r.error());
  }
  std::lock_guard lock(STATE_MUTEX);
  STATE.cache = file;
  STATE.loaded = true;
  STATE.locked = false;
  return {};
}

std::mutex TOKEN_MUTEX;
bool TOKEN_DONE = false;
std::optional<std::string> TOKEN;

std::optional<std::string> compute_app_token() {
  std::optional<std::string> candidate;
  if (auto env = qlm_core::env_var("QLM_APP_TOKEN")) {
    candidate = std::move(*env);
  } else {
    const auto text = qlm_core::read_file_whole(folder(app()) / "app-token", kFileMax);
    if (!text || !qlm_core::valid_utf8(*text)) return std::nullopt;
    candidate = qlm_core::trim_unicode_space(*text);
  }
  if (candidate->size() < 32) return std::nullopt;
  return candidate;
}

}  // namespace

std::string to_text(const AuthFile& file, bool pretty) {
  auto j = qlm_core::json::to_ordered(file);
  if (!file.customer) j.erase("customer");
  return pretty ? qlm_core::json::dump_pretty(j) : qlm_core::json::dump(j);
}

std::expected<AuthFile, std::string> parse_file(std::string_view text) {
  auto r = qlm_core::json::read<AuthFile>(text);
  if (!r) return std::unexpected(r.error().to_string());
  // A count far beyond what the box ever writes would keep every login (and the stop that
  // waits for it) busy for minutes: such a file has been tampered with.
  const auto sane = [](std::uint32_t n) { return n <= kMaxIterations; };
  if (!sane(r->iterations) || (r->customer && !sane(r->customer->iterations)))
    return std::unexpected("iterations außerhalb von 0 bis " + std::to_string(kMaxIterations));
  return std::move(*r);
}

std::shared_ptr<const Context> attached() {
  std::lock_guard lock(APP_MUTEX);
  return APP;
}

std::string mirror_key(const Context& ctx) { return "auth:" + (ctx.box_id ? ctx.box_id() : std::string()); }

void attach(Context ctx) {
  {
    std::lock_guard lock(APP_MUTEX);
    if (!APP) APP = std::make_shared<const Context>(std::move(ctx));
  }
  (void)current();
  const auto c = app();
  std::lock_guard lock(STATE_MUTEX);
  if (STATE.cache && !STATE.locked && c->store) {
    const auto key = mirror_key(*c);
    if (!c->store->get_kv(key)) (void)c->store->set_kv(key, to_text(*STATE.cache, false));
  }
}

std::optional<AuthFile> current() {
  std::lock_guard lock(STATE_MUTEX);
  if (STATE.loaded) return STATE.cache;
  const auto ctx = app();
  if (!ctx) {
    // Before start-up has finished: read afresh each time, keep nothing.
    auto disk = read_disk(data_dir());
    if (disk.kind == DiskFile::ok) return std::move(disk.file);
    if (disk.kind == DiskFile::missing) return std::nullopt;
    return stand_in();
  }
  load(*ctx);
  STATE.loaded = true;
  return STATE.cache;
}

bool locked() {
  (void)current();
  std::lock_guard lock(STATE_MUTEX);
  return STATE.locked;
}

std::expected<void, std::string> save(const AuthFile& file) {
  std::lock_guard lock(WRITE_MUTEX);
  return save_locked(file);
}

std::expected<AuthFile, std::string> update(
    const std::function<std::expected<AuthFile, std::string>(const std::optional<AuthFile>&)>& change) {
  std::lock_guard lock(WRITE_MUTEX);
  auto next = change(current());
  if (!next) return next;
  if (auto r = save_locked(*next); !r) return std::unexpected(r.error());
  return next;
}

std::expected<void, std::string> write_file(const AuthFile& file) { return write_to(folder(app()), file); }

Cred make_cred(std::string_view password) {
  const Bytes salt = random(16);
  return Cred{b64url(salt), b64url(derive(password, salt, kIterations)), kIterations};
}

std::string new_token(std::string_view secret) {
  const auto expiry = std::to_string(qlm_core::now_ms() + kTokenLifetimeMs);
  return expiry + "." + sign(secret, expiry);
}

std::string customer_msg(const AuthFile& file, std::int64_t expiry) {
  std::string msg = std::to_string(expiry) + ".k.";
  if (file.customer) msg += file.customer->hash.substr(0, 12);
  return msg;
}

// ---------------------------------------------------------------- failed attempts

void Failures::prune(Clock::time_point now) {
  std::erase_if(entries_, [&](const Entry& e) { return now - e.at >= kFailureWindow; });
}

std::optional<std::uint64_t> Failures::reserve(Clock::time_point now) {
  prune(now);
  if (entries_.size() >= kFailureLimit) return std::nullopt;
  const auto id = next_++;
  entries_.push_back({id, now});
  return id;
}

void Failures::fail(std::uint64_t id, Clock::time_point now) {
  for (auto& e : entries_)
    if (e.id == id) {
      e.at = now;
      return;
    }
  entries_.push_back({id, now});  // its place had already aged out
}

void Failures::release(std::uint64_t id) {
  std::erase_if(entries_, [&](const Entry& e) { return e.id == id; });
}

std::size_t Failures::count(Clock::time_point now) {
  prune(now);
  return entries_.size();
}

std::optional<Attempt> begin_attempt() {
  std::lock_guard lock(STATE_MUTEX);
  const auto id = STATE.failures.reserve(Failures::Clock::now());
  if (!id) return std::nullopt;
  return Attempt(*id);
}

Attempt::Attempt(Attempt&& other) noexcept : id_(other.id_), open_(other.open_) { other.open_ = false; }

Attempt::~Attempt() {
  if (open_) failed();
}

void Attempt::succeeded() {
  if (!open_) return;
  open_ = false;
  std::lock_guard lock(STATE_MUTEX);
  STATE.failures.release(id_);
}

void Attempt::failed() {
  if (!open_) return;
  open_ = false;
  std::lock_guard lock(STATE_MUTEX);
  STATE.failures.fail(id_, Failures::Clock::now());
}

void reset_for_tests() {
  detail::reset_codes_in_progress();
  {
    std::lock_guard lock(APP_MUTEX);
    APP.reset();
  }
  {
    std::lock_guard lock(STATE_MUTEX);
    STATE = Guard{};
  }
  std::lock_guard lock(TOKEN_MUTEX);
  TOKEN_DONE = false;
  TOKEN.reset();
}

}  // namespace qlm_box::auth

namespace qlm_box {

std::optional<std::string> app_token() {
  std::lock_guard lock(auth::TOKEN_MUTEX);
  if (!auth::TOKEN_DONE) {
    auth::TOKEN = auth::compute_app_token();
    auth::TOKEN_DONE = true;
  }
  return auth::TOKEN;
}

}  // namespace qlm_box
