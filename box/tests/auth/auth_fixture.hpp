#pragma once
// A box for the login tests: a fresh data folder, a real history store, the login layer
// attached to them, and the decisions it recorded.
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "auth/crypto.hpp"
#include "auth/login_file.hpp"
#include "core/process_state.hpp"
#include "qlm_core/clock.hpp"
#include "qlm_store/store.hpp"
#include "qlm_test/support.hpp"

namespace qlm_box::auth::test {

inline constexpr const char* kBoxId = "BOX-00C0FFEE";

// A file with cheap credentials (one iteration) for tests that need no real password work.
inline AuthFile cheap_file(const std::string& password, bool managed = false, bool customer_edit = false,
                           std::optional<std::string> customer_password = std::nullopt) {
  const auto cred = [](const std::string& pw) {
    const auto salt = random(16);
    return Cred{b64url(salt), b64url(derive(pw, salt, 1)), 1};
  };
  AuthFile f;
  const auto c = cred(password);
  f.salt = c.salt;
  f.hash = c.hash;
  f.iterations = 1;
  f.secret = b64url(random(32));
  f.managed = managed;
  f.customer_edit = customer_edit;
  if (customer_password) f.customer = cred(*customer_password);
  return f;
}

class Box {
 public:
  // A box as it starts: forgets all login state of an earlier start in this process.
  Box() { qlm_box::test::reset_process_state(); }
  ~Box() { qlm_box::test::reset_process_state(); }

  const std::filesystem::path& data() const { return dir_.path(); }
  qlm_store::Store& store() { return *store_; }

  // Opens the store and attaches the login layer, as start-up does.
  void start() {
    store_ = std::make_unique<qlm_store::Store>(std::move(*qlm_store::Store::open(dir_ / "verlauf.db")));
    Context ctx;
    ctx.data_dir = dir_.path();
    ctx.box_id = [] { return std::string(kBoxId); };
    ctx.store = store_.get();
    ctx.decide = [this](const std::string& kind, const std::string& action, const std::string& reason) {
      std::lock_guard lock(mu_);
      decisions_.push_back(kind + "|" + action + "|" + reason);
    };
    attach(std::move(ctx));
  }
  // Stops and starts again with the same data folder and store (a restart of the box).
  void restart() {
    reset_for_tests();
    store_.reset();
    start();
  }

  std::vector<std::string> decisions() {
    std::lock_guard lock(mu_);
    return decisions_;
  }

 private:
  qlm_test::TempDir dir_;
  std::unique_ptr<qlm_store::Store> store_;
  std::mutex mu_;
  std::vector<std::string> decisions_;
};

}  // namespace qlm_box::auth::test
