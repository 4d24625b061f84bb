#pragma once
// The login file "auth.json": the integrator's password credential, the optional customer
// credential, the key that signs session tokens and the two switches of the access mode.
// Kept in memory once loaded, mirrored into the history store so a lost or damaged file comes
// back, and changed only through save/update. Also the failed-attempt list that login and
// password reset share, and the desktop app's token.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qlm_core/json.hpp"

namespace qlm_store {
class Store;
}

namespace qlm_box::auth {

inline constexpr std::uint32_t kIterations = 120000;
// The highest count a login file may carry (a few times the one new credentials get).
inline constexpr std::uint32_t kMaxIterations = 1'000'000;
inline constexpr std::int64_t kTokenLifetimeMs = 2'592'000'000;  // 30 days

// One password credential: base64url salt (16 bytes) and PBKDF2 key (32 bytes).
struct Cred {
  std::string salt;
  std::string hash;
  std::uint32_t iterations = 0;

  bool operator==(const Cred&) const = default;
  static constexpr auto json_record() {
    using namespace qlm_core::json;
    return record("Cred", field("salt", &Cred::salt, required), field("hash", &Cred::hash, required),
                  field("iterations", &Cred::iterations, required));
  }
};

// The contents of "auth.json"; the integrator's credential is stored flat.
struct AuthFile {
  std::string salt;
  std::string hash;
  std::uint32_t iterations = 0;
  std::string secret;  // base64url of 32 random bytes; its text is the signing key
  bool managed = false;
  bool customer_edit = false;
  std::optional<Cred> customer;

  bool operator==(const AuthFile&) const = default;
  static constexpr auto json_record() {
    using namespace qlm_core::json;
    return record("AuthFile", field("salt", &AuthFile::salt, required), field("hash", &AuthFile::hash, required),
                  field("iterations", &AuthFile::iterations, required),
                  field("secret", &AuthFile::secret, required), field("managed", &AuthFile::managed),
                  field("customer_edit", &AuthFile::customer_edit), field("customer", &AuthFile::customer));
  }
};

// Pretty (two-space indentation, the file) or compact (the mirror); "customer" is left out
// when there is none, never written as null.
std::string to_text(const AuthFile& file, bool pretty);
// A single JSON object of that form; unknown keys are ignored. The error is the reader's.
std::expected<AuthFile, std::string> parse_file(std::string_view text);

// What the login layer needs of the running box. The store outlives the login layer (the
// box's shared state is never dropped).
struct Context {
  std::filesystem::path data_dir;
  std::function<std::string()> box_id;  // copied under the box's own lock
  qlm_store::Store* store = nullptr;
  std::function<void(const std::string& kind, const std::string& action, const std::string& reason)> decide;
};

// Called once at start-up, before the server runs: remembers the box (a second call keeps the
// first), loads the file (restoring it from the mirror when needed) and seeds the mirror.
void attach(Context ctx);

// The box given to attach, or null while start-up has not got that far.
std::shared_ptr<const Context> attached();

// "auth:" followed by the box id.
std::string mirror_key(const Context& ctx);

// A copy of the login file, or none while no password was ever set. Once attached, the file is
// read from disk once per run. A file that exists but cannot be used, without a usable mirror,
// leaves the box locked: this then returns a stand-in that no password and no token fits.
std::optional<AuthFile> current();
// True while the box is locked that way (the error has been logged).
bool locked();

// Writes "auth.json" (whole, owner-only) and the mirror, then caches the file. The error is
// the file system's; cache and mirror then keep the previous state. While the box is locked a
// file that still carries the stand-in's secret is refused: only a new password unlocks it.
std::expected<void, std::string> save(const AuthFile& file);
// Read-modify-write under one lock, so two changes at the same moment never undo each other
// (an old hash or secret can never come back). `change` gets the current file and returns the
// new one or an error text that is handed back unchanged; nothing is saved then. Keep slow
// work (password keys) out of `change`: compute it before and merge it in.
std::expected<AuthFile, std::string> update(
    const std::function<std::expected<AuthFile, std::string>(const std::optional<AuthFile>&)>& change);
// "auth.json" alone.
std::expected<void, std::string> write_file(const AuthFile& file);

// A new credential: 16 random salt bytes, 120000 iterations. Slow: run it on the blocking pool.
Cred make_cred(std::string_view password);
// "<expiry>.<signature>", the expiry 30 days from now in Unix milliseconds.
std::string new_token(std::string_view secret);
// "<expiry>.k." and the first 12 characters of the customer credential's hash.
std::string customer_msg(const AuthFile& file, std::int64_t expiry);

// The failed-attempt list shared by login and password reset: at most 10 failures within
// 600 s. An attempt takes its place in the list before its password or code is checked, so
// guesses sent at the same moment cannot all pass the limit together.
inline constexpr std::size_t kFailureLimit = 10;
inline constexpr std::chrono::seconds kFailureWindow{600};

class Attempt {
 public:
  Attempt(Attempt&& other) noexcept;
  Attempt& operator=(Attempt&&) = delete;
  Attempt(const Attempt&) = delete;
  ~Attempt();  // an attempt that was neither settled counts as failed
  // The password or code was right: the place is given back.
  void succeeded();
  // It was wrong: the place stays, stamped with the time of the failure.
  void failed();

 private:
  friend std::optional<Attempt> begin_attempt();
  explicit Attempt(std::uint64_t id) : id_(id) {}
  std::uint64_t id_ = 0;
  bool open_ = true;
};
// None when 10 or more failures (or attempts in progress) lie within the window: answer 429.
std::optional<Attempt> begin_attempt();

// The list itself, with the time passed in (tests move it freely).
class Failures {
 public:
  using Clock = std::chrono::steady_clock;
  std::optional<std::uint64_t> reserve(Clock::time_point now);
  void fail(std::uint64_t id, Clock::time_point now);
  void release(std::uint64_t id);
  std::size_t count(Clock::time_point now);

 private:
  void prune(Clock::time_point now);
  struct Entry {
    std::uint64_t id;
    Clock::time_point at;
  };
  std::vector<Entry> entries_;
  std::uint64_t next_ = 1;
};

// Forgets the attached box, the cache, the failures, the app token and the reset codes in
// progress, as at a new start. Tests only.
void reset_for_tests();

namespace detail {
// Forgets the reset codes in progress (part of reset_for_tests).
void reset_codes_in_progress();
}  // namespace detail

}  // namespace qlm_box::auth

namespace qlm_box {
// The desktop app's token: QLM_APP_TOKEN (as it is), else the data folder's "app-token"
// (trimmed); none when shorter than 32 bytes. Fixed at its first use.
std::optional<std::string> app_token();
}  // namespace qlm_box
