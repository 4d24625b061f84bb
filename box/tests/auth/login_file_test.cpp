/*
 * Checks the storage behind the box's login and the small calculations around it. One login lives
 * in three places that the tests compare: the cached value from current(), the indented auth.json
 * in the data directory and a compact mirror in the key-value store under "auth:" plus the box id.
 * Box supplies the directory and the store; a file or mirror planted by hand takes effect at the
 * following start() or restart(). The free functions work on state shared by the whole process, so
 * tests that depend on it use a Box of their own or call reset_for_tests().
 */
#include "auth/login_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "auth/auth_fixture.hpp"
#include "auth/crypto.hpp"
#include "qlm_test/support.hpp"

namespace {

using namespace qlm_box::auth;
using qlm_box::auth::test::Box;
using qlm_box::auth::test::cheap_file;
using qlm_box::auth::test::kBoxId;

// The mask cuts the file type out of st_mode and leaves the permission bits. A failed stat gives
// 0, which cannot equal the expected 0600, so a missing file fails the comparison too.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(AuthFile, WrittenInFieldOrderWithoutAnAbsentCustomer) {
  // The values stand in the order salt, hash, iterations, secret, managed, customer_edit,
  // customer, the same order in which to_text() writes them.
  AuthFile f{"c2FsdA", "aGFzaA", 120000, "c2VjcmV0", true, false, std::nullopt};
  // The second argument picks the layout: false gives one line, true an indentation of two spaces.
  // Without a customer the key is left out altogether instead of being written as null.
  EXPECT_EQ(to_text(f, false),
            R"({"salt":"c2FsdA","hash":"aGFzaA","iterations":120000,"secret":"c2VjcmV0","managed":true,"customer_edit":false})");
  f.customer = Cred{"cw", "aA", 60000};
  EXPECT_EQ(to_text(f, true),
            "{\n  \"salt\": \"c2FsdA\",\n  \"hash\": \"aGFzaA\",\n  \"iterations\": 120000,\n  \"secret\": \"c2VjcmV0\",\n"
            "  \"managed\": true,\n  \"customer_edit\": false,\n  \"customer\": {\n    \"salt\": \"cw\",\n"
            "    \"hash\": \"aA\",\n    \"iterations\": 60000\n  }\n}");
  EXPECT_EQ(parse_file(to_text(f, true)), f);
}

// A repeated member is refused just like a missing one: the last entry of the bad list gives
// iterations twice, 1 from base and then 2.
TEST(AuthFile, Reading) {
  // The braces are missing on purpose: each case appends its own members and closes the object
  // itself.
  const std::string base = R"("salt":"s","hash":"h","iterations":1,"secret":"k")";
  // Extra keys are ignored, null is no customer, missing switches are false.
  auto r = parse_file(" {" + base + R"(,"extra":[1],"customer":null} )");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->customer);
  EXPECT_FALSE(r->managed);
  // An unknown key is accepted but not kept, so it is gone from the text written from the parsed
  // value.
  EXPECT_EQ(to_text(*r, false).find("extra"), std::string::npos);
  // Unreadable: a missing secret, a wrong type, a customer without its hash, no object, two values.
  for (const std::string& bad : std::vector<std::string>{R"({"salt":"s","hash":"h","iterations":1})", "{" + base + R"(,"managed":"ja"})",
                                "{" + base + R"(,"customer":{"salt":"s","iterations":1}})", "[]",
                                "{" + base + "} {}", "{" + base + R"(,"iterations":2})"})
    EXPECT_FALSE(parse_file(bad)) << bad;
  // A tampered iteration count would keep every login busy for minutes: the file is damaged.
  const std::string salt_hash = R"("salt":"s","hash":"h","secret":"k")";
  // The upper bound itself is allowed: 1000000 parses, while 1000001 is refused below for the
  // customer, whose count obeys the same limit.
  EXPECT_TRUE(parse_file("{" + salt_hash + R"(,"iterations":1000000})"));
  // 4000000000 is below 2^32 = 4294967296 and would fit an unsigned 32-bit number. The message
  // shows that the range check refused it, not a number overflow.
  EXPECT_EQ(parse_file("{" + salt_hash + R"(,"iterations":4000000000})").error(), "iterations außerhalb von 0 bis 1000000");
  EXPECT_FALSE(parse_file("{" + base + R"(,"customer":{"salt":"s","hash":"h","iterations":1000001}})"));
  // The error names the struct whose shape did not fit, the outer one here and the nested one in
  // the next check.
  EXPECT_NE(parse_file("[]").error().find("struct AuthFile"), std::string::npos);
  EXPECT_NE(parse_file("{" + base + R"(,"customer":7})").error().find("struct Cred"), std::string::npos);
}

TEST(AuthFile, NoFileAndNoMirrorMeansNoPassword) {
  Box box;
  box.start();
  // An empty current() means that no password has been set, which is a different state from
  // locked(). Starting in it must write neither a mirror nor a decision.
  EXPECT_FALSE(current());
  EXPECT_FALSE(locked());
  EXPECT_FALSE(box.store().get_kv(std::string("auth:") + kBoxId));
  EXPECT_TRUE(box.decisions().empty());
}

TEST(AuthFile, SaveWritesOwnerOnlyFileAndMirrorAndCache) {
  Box box;
  box.start();
  const auto f = cheap_file("erstes-kennwort");
  ASSERT_TRUE(save(f));
  EXPECT_EQ(current(), f);
  // File and mirror hold the same value in different layouts, so their texts must not be compared
  // with each other directly.
  EXPECT_EQ(qlm_test::read_text(box.data() / "auth.json"), to_text(f, true));
  EXPECT_EQ(mode_of(box.data() / "auth.json"), 0600u);
  EXPECT_EQ(box.store().get_kv(std::string("auth:") + kBoxId), to_text(f, false));
  // A failed write changes neither the cache nor the mirror.
  std::filesystem::create_directory(box.data() / "auth.json.tmp");
  const auto g = cheap_file("zweites-kennwort");
  // A directory now occupies the name auth.json.tmp, so the write fails. Had save() already put g
  // into the cache or the mirror by then, a restart would bring back a login that the caller was
  // told had not been saved.
  EXPECT_FALSE(save(g));
  EXPECT_EQ(current(), f);
  EXPECT_EQ(box.store().get_kv(std::string("auth:") + kBoxId), to_text(f, false));
}

TEST(AuthFile, FileWrittenBeforeTheMirrorExistedSeedsItAtStart) {
  Box box;
  const auto f = cheap_file("kennwort-1");
  // The file has to lie there before start(), because it is read once per run.
  qlm_test::write_text(box.data() / "auth.json", to_text(f, true));
  box.start();
  EXPECT_EQ(current(), f);
  EXPECT_EQ(box.store().get_kv(std::string("auth:") + kBoxId), to_text(f, false));
}

TEST(AuthFile, RunningBoxKeepsItsCopyAndRestoresAtTheNextStart) {
  Box box;
  box.start();
  const auto f = cheap_file("kennwort-1");
  ASSERT_TRUE(save(f));
  std::filesystem::remove(box.data() / "auth.json");
  EXPECT_EQ(current(), f);  // read once per run
  EXPECT_TRUE(box.decisions().empty());

  // The restart drops the cached value, so the box notices the missing file and writes it again
  // from the mirror, readable by the owner only.
  box.restart();
  EXPECT_EQ(current(), f);
  EXPECT_EQ(qlm_test::read_text(box.data() / "auth.json"), to_text(f, true));
  EXPECT_EQ(mode_of(box.data() / "auth.json"), 0600u);
  ASSERT_EQ(box.decisions().size(), 1u);
  EXPECT_TRUE(box.decisions()[0].starts_with("system|Zugangsdaten wiederhergestellt|Die Datei mit dem Integrator-Kennwort fehlte"));

  box.restart();  // the file is back: nothing more to restore
  EXPECT_EQ(box.decisions().size(), 1u);
}

TEST(AuthFile, DamagedFileTakesTheMirrorElseTheBoxStaysLocked) {
  struct Case {
    const char* name;
    std::optional<std::string> file;    // auth.json as found at start (none: missing)
    std::optional<std::string> mirror;  // "good" for the valid mirror
    // True means the mirror must replace the file. False means there is no usable source and the
    // box must lock.
    bool restored;
  };
  const auto good = cheap_file("kennwort-1");
  const Case cases[] = {
      {"broken JSON, good mirror", "{\"salt\":", "good", true},
      {"no secret, good mirror", R"({"salt":"s","hash":"h","iterations":1})", "good", true},
      {"broken JSON, no mirror", "{\"salt\":", std::nullopt, false},
      {"empty file, no mirror", "", std::nullopt, false},
      {"missing file, broken mirror", std::nullopt, "{}", false},
      {"broken file, broken mirror", "nix", "[1]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Box box;
    // The first start makes the store available for planting a mirror. The restart further down
    // then finds file and mirror in the state of the row.
    box.start();
    if (c.mirror) {
      // "good" is only a marker for the compact text of the valid login. Other strings go into the
      // store unchanged, which is how a broken mirror gets there.
      ASSERT_TRUE(box.store().set_kv(std::string("auth:") + kBoxId, *c.mirror == "good" ? to_text(good, false) : *c.mirror));
    }
    if (c.file) qlm_test::write_text(box.data() / "auth.json", *c.file);
    box.restart();
    const auto f = current();
    ASSERT_TRUE(f);  // never "no password": that would open the box to everyone
    if (c.restored) {
      EXPECT_EQ(*f, good);
      EXPECT_EQ(qlm_test::read_text(box.data() / "auth.json"), to_text(good, true));
      EXPECT_FALSE(locked());
      // The damaged file was kept aside, owner-only, before the mirror replaced it.
      std::vector<std::filesystem::path> kept;
      for (const auto& e : std::filesystem::directory_iterator(box.data()))
        if (e.path().filename().string().starts_with("auth.json.unlesbar-")) kept.push_back(e.path());
      ASSERT_EQ(kept.size(), 1u);
      // Both restored rows have a file, so c.file may be dereferenced here. A restored row with a
      // missing file would need a guard, and would have nothing to keep aside.
      EXPECT_EQ(qlm_test::read_text(kept[0]), *c.file);
      EXPECT_EQ(std::filesystem::status(kept[0]).permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
      continue;
    }
    EXPECT_TRUE(locked());
    EXPECT_TRUE(box.decisions().empty());
    // While locked, current() still holds a value, but not even the empty password matches its
    // salt and hash.
    EXPECT_FALSE(check("", f->salt, f->hash, f->iterations));
    if (c.file) {
      EXPECT_EQ(qlm_test::read_text(box.data() / "auth.json"), *c.file);  // left for repair
    }
    // The stand-in is never mirrored and cannot be saved back; a new password unlocks.
    EXPECT_EQ(box.store().get_kv(std::string("auth:") + kBoxId), c.mirror);
    // Flipping a switch leaves the credentials of the locked state in place, so both save() and
    // update() must refuse the result. Otherwise a login that nobody can use would become the
    // stored one.
    auto changed = *f;
    changed.managed = true;
    EXPECT_FALSE(save(changed));
    EXPECT_FALSE(update([](const std::optional<AuthFile>& cur) -> std::expected<AuthFile, std::string> {
      auto n = *cur;
      n.customer_edit = true;
      return n;
    }));
    const auto fresh = cheap_file("neues-kennwort");
    // New credentials end the lock at once, without a restart.
    ASSERT_TRUE(save(fresh));
    EXPECT_FALSE(locked());
    EXPECT_EQ(current(), fresh);
  }
}

// The box id changed (or was lost and made anew): the mirror under another id is still this
// box's login. One mirror, or several that agree, restore; several that differ keep it locked.
TEST(AuthFile, MirrorUnderAnotherBoxId) {
  const auto good = cheap_file("kennwort-1");
  const auto other = cheap_file("kennwort-2");
  struct Case {
    const char* name;
    // The first half is the complete store key including "auth:", the second the login stored
    // under it.
    std::vector<std::pair<std::string, AuthFile>> mirrors;
    bool restored;
  };
  const Case cases[] = {
      {"one mirror", {{"auth:BOX-11111111", good}}, true},
      {"two that agree", {{"auth:BOX-11111111", good}, {"auth:BOX-22222222", good}}, true},
      {"two that differ", {{"auth:BOX-11111111", good}, {"auth:BOX-22222222", other}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Box box;
    box.start();
    for (const auto& [key, file] : c.mirrors) ASSERT_TRUE(box.store().set_kv(key, to_text(file, false)));
    // No auth.json exists and nothing was planted under the box's own id, so the entries under
    // other ids are the only source for this start.
    box.restart();
    const auto f = current();
    ASSERT_TRUE(f);  // never open
    EXPECT_EQ(locked(), !c.restored);
    if (c.restored) {
      EXPECT_EQ(*f, good);
    }
  }
}

TEST(AuthFile, ChangesAtTheSameMomentNeverBringBackAnOldSecret) {
  Box box;
  box.start();
  ASSERT_TRUE(save(cheap_file("kennwort-1")));
  // Each of these two is written by one thread and read only after both joins, so they need no
  // lock.
  std::string last_secret;
  bool last_edit = false;
  // Thread a replaces only the secret, thread b only flips customer_edit, and each starts from the
  // value handed in as cur. If two updates could overlap, one would write back the other's older
  // field and the comparison after the joins would fail.
  std::thread a([&] {
    for (int i = 0; i < 40; ++i) {
      const auto secret = b64url(random(32));
      ASSERT_TRUE(update([&](const std::optional<AuthFile>& cur) -> std::expected<AuthFile, std::string> {
        auto n = *cur;
        n.secret = secret;
        return n;
      }));
      last_secret = secret;
    }
  });
  std::thread b([&] {
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(update([&](const std::optional<AuthFile>& cur) -> std::expected<AuthFile, std::string> {
        auto n = *cur;
        n.customer_edit = !n.customer_edit;
        return n;
      }));
      last_edit = !last_edit;
    }
  });
  a.join();
  b.join();
  const auto f = current();
  EXPECT_EQ(f->secret, last_secret);
  // Forty flips from false end at false again, so a single lost flip would leave the switch on.
  EXPECT_EQ(f->customer_edit, last_edit);
  EXPECT_EQ(qlm_test::read_text(box.data() / "auth.json"), to_text(*f, true));
  EXPECT_EQ(box.store().get_kv(std::string("auth:") + kBoxId), to_text(*f, false));
  // A refused change saves nothing and hands its text back.
  const auto r = update([](const std::optional<AuthFile>&) -> std::expected<AuthFile, std::string> {
    return std::unexpected(std::string("nein"));
  });
  EXPECT_EQ(r.error(), "nein");
  EXPECT_EQ(current(), f);
}

TEST(AuthFile, FailedAttemptWindow) {
  using namespace std::chrono_literals;
  Failures list;
  // The times are passed in by hand, so ten minutes go by without waiting.
  const auto t0 = Failures::Clock::time_point{} + 1000s;
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 9; ++i) {
    auto id = list.reserve(t0 + std::chrono::seconds(i));
    ASSERT_TRUE(id);
    list.fail(*id, t0 + std::chrono::seconds(i));
  }
  // The tenth goes to its check; while it runs no eleventh may start.
  const auto tenth = list.reserve(t0 + 20s);
  ASSERT_TRUE(tenth);
  EXPECT_FALSE(list.reserve(t0 + 20s));
  // A right password gives the place back; a wrong one keeps it.
  list.release(*tenth);
  EXPECT_EQ(list.count(t0 + 20s), 9u);
  // Nine failures leave one free place and this one takes it. At 599 s the oldest entry, made at 0
  // s, still counts, so the list is full.
  list.fail(*list.reserve(t0 + 21s), t0 + 21s);
  EXPECT_FALSE(list.reserve(t0 + 599s));
  // The oldest entry reaches 600 s: passwords are tried again.
  EXPECT_TRUE(list.reserve(t0 + 600s));
  // The entry from 0 s has dropped out. Those from 1 to 8 s and the one from 21 s make nine, and
  // the reservation just made is the tenth.
  EXPECT_EQ(list.count(t0 + 600s), 10u);
}

TEST(AuthFile, CredentialsAndTokens) {
  const auto c = make_cred("geheim123");
  EXPECT_EQ(c.iterations, 120000u);
  // Base64 without padding holds 6 bits per character: 22 characters carry 16 bytes (128 / 6,
  // rounded up) and 43 carry 32 bytes (256 / 6, rounded up).
  EXPECT_EQ(c.salt.size(), 22u);
  EXPECT_EQ(c.hash.size(), 43u);
  EXPECT_TRUE(check("geheim123", c.salt, c.hash, c.iterations));
  // Each call draws a new salt, so equal passwords cannot be recognised by equal stored values.
  EXPECT_NE(make_cred("geheim123").salt, c.salt);

  qlm_core::set_fake_now_ms(1'700'000'000'000);
  // The token starts with its expiry in milliseconds, followed by a signature over that number.
  // 1700000000000 plus 30 days (2592000000 ms) is 1702592000000.
  EXPECT_EQ(new_token("k"), "1702592000000." + sign("k", "1702592000000"));
  qlm_core::clear_fake_now_ms();

  AuthFile f;
  // The message joins the number, "k" and at most the first 12 characters of the customer's hash.
  // A missing customer leaves the last part empty, and a shorter hash is taken whole.
  EXPECT_EQ(customer_msg(f, 5), "5.k.");
  f.customer = Cred{"s", "abcdefghijklmnop", 1};
  EXPECT_EQ(customer_msg(f, -5), "-5.k.abcdefghijkl");
  f.customer->hash = "kurz";
  EXPECT_EQ(customer_msg(f, 5), "5.k.kurz");
}

TEST(AuthFile, AppToken) {
  qlm_test::TempDir dir;
  const std::string file_token(64, 'a');
  qlm_test::write_text(dir / "app-token", "  " + file_token + "\n");
  struct Case {
    std::optional<std::string> env;
    std::optional<std::string> token;
  };
  // The shortest accepted token has 32 characters. A variable that is set but too short gives no
  // token at all, although the file holds a good one.
  const Case cases[] = {
      {std::nullopt, file_token},                        // the file, trimmed
      {std::string(31, 'e'), std::nullopt},              // too short: no fallback to the file
      {" " + std::string(32, 'e'), " " + std::string(32, 'e')},  // the variable as it is
  };
  ::setenv("QLM_DATA", dir.path().c_str(), 1);
  for (const auto& c : cases) {
    // Every row starts from a clean state, so that nothing left over from the row before can
    // decide its result.
    reset_for_tests();
    if (c.env)
      ::setenv("QLM_APP_TOKEN", c.env->c_str(), 1);
    else
      ::unsetenv("QLM_APP_TOKEN");
    EXPECT_EQ(qlm_box::app_token(), c.token) << c.env.value_or("(unset)");
  }
  reset_for_tests();
  ::unsetenv("QLM_APP_TOKEN");
  // With its line break the file has 32 bytes, but the length is judged after trimming, so the 31
  // characters are refused.
  qlm_test::write_text(dir / "app-token", std::string(31, 'f') + "\n");
  EXPECT_FALSE(qlm_box::app_token());
  ::unsetenv("QLM_DATA");
  reset_for_tests();
}

}  // namespace
