/*
 * Checks an update's way from download to installed files: the Ed25519 signature over the package,
 * the running of helper programs, the exchange of a whole Windows folder and that of a single
 * program. Signature tests use key pairs made on the spot or published vectors. Installer tests
 * share a fixture whose serve() stores a package, signs it with the build's test key, adds it to
 * the server's routes and returns the manifest entry the installer takes. They then judge by the
 * program folder, which must hold either the new state or the complete old one.
 */
#include "update/install.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/app_fixture.hpp"
#include "qlm_test/signing.hpp"
#include "qlm_test/support.hpp"
#include "qlm_test/zip_maker.hpp"
#include "update/signature.hpp"
#include "update/tools.hpp"
#include "update/update.hpp"

namespace {

namespace fs = std::filesystem;
namespace update = qlm_box::update;
using nlohmann::json;

constexpr const char* kHost = "127.0.122.2";
// Three separate outcomes: the text is no proper signature, a proper signature does not fit the
// package, or the public key itself is unusable.
const std::string kBroken = "Signatur des Updates ist beschädigt.";
const std::string kMismatch = "Signatur des Updates passt nicht – Update verworfen.";
const std::string kBadKey = "Interner Fehler: Update-Schlüssel ungültig.";

// Reads two digits per byte; a single digit left at the end is ignored, and a pair that starts
// with no hex digit makes stoi throw.
std::vector<unsigned char> hex(std::string_view s) {
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}
// The error text, or "" for a success.
template <class E>
std::string err(const E& e) {
  return e ? std::string() : e.error();
}
std::string bytes_of(const std::vector<unsigned char>& v) { return std::string(v.begin(), v.end()); }

// A key pair made here: the raw public key and a signer.
struct KeyPair {
  // Makes a new random pair on each construction, so no test can depend on particular key bytes.
  KeyPair() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    // On input `len` is the room in the buffer, on return the length written; a raw Ed25519 public
    // key has 32 bytes.
    std::size_t len = 32;
    pub.resize(32);
    EVP_PKEY_get_raw_public_key(key, pub.data(), &len);
  }
  // The object owns the key; a copy would hold the same pointer and free it a second time, so keep
  // one object and pass references.
  ~KeyPair() { EVP_PKEY_free(key); }
  std::string sign(std::string_view msg) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    unsigned char sig[64];
    std::size_t len = 64;
    // The digest argument stays null because Ed25519 does its own hashing, and the message has to
    // be signed in one call.
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(md, sig, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(md);
    return std::string(reinterpret_cast<char*>(sig), len);
  }
  // Must start as null: only then does the key generation allocate a new key and store it here.
  EVP_PKEY* key = nullptr;
  std::vector<unsigned char> pub;
};

TEST(UpdateSignature, Table) {
  const KeyPair k;
  const std::string package = "das Paket";
  const std::string sig = k.sign(package);
  // 64 bytes are 512 bits, which take 86 digits of 6 bits without padding.
  const std::string good = qlm_test::base64url(sig);
  // The RFC 8032 Ed25519 vectors (tests 1 and 2).
  const auto pk1 = hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const auto sig1 = hex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
      "5141438e7a100b");
  const auto pk2 = hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  const auto sig2 = hex(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb0"
      "0d291612bb0c00");
  // Digits of the standard alphabet in place of the URL-safe ones.
  std::string standard = good;
  // Both characters are missing from the URL-safe alphabet, so the text must be refused as
  // damaged, not decoded and reported as a mismatch.
  standard[0] = '+';
  standard[1] = '/';
  std::string noncanonical = good;  // 64 bytes end in 4 spare bits: set one
  // The last digit carries 2 bits of data above 4 spare ones, so it is A, Q, g or w. The next
  // letter sets the lowest spare bit: Q, value 16, becomes R, value 17. A lenient decoder would
  // get the same 64 bytes from it, so one signature would have several spellings.
  noncanonical.back() = qlm_test::base64url(std::string(1, '\0'))[0] == noncanonical.back() ? 'B' : noncanonical.back() + 1;
  // One byte short of a key.
  const auto off = std::vector<unsigned char>(31, 1);
  auto not_on_curve = std::vector<unsigned char>(32, 0);
  // The first byte is the lowest one of the number.
  not_on_curve[0] = 2;  // y = 2 is no point of the curve
  struct Case {
    const char* what;
    std::string package;
    std::string signature;
    std::vector<unsigned char> key;
    std::string error;  // empty: accepted
  };
  // White space around the signature is accepted, padding is not. A wrong length, 63 or 65 bytes,
  // counts as damaged, while a wrong package or message byte counts as a mismatch. Both key rows
  // use a good signature, so the error can only come from the key.
  const Case cases[] = {
      {"good", package, good, k.pub, ""},
      {"white space around", package, " \n" + good + "\t ", k.pub, ""},
      {"rfc 8032 test 1", "", qlm_test::base64url(bytes_of(sig1)), pk1, ""},
      {"rfc 8032 test 2", "\x72", qlm_test::base64url(bytes_of(sig2)), pk2, ""},
      {"rfc 8032 test 2, other byte", "\x73", qlm_test::base64url(bytes_of(sig2)), pk2, kMismatch},
      {"standard alphabet", package, standard, k.pub, kBroken},
      {"padding", package, good + "==", k.pub, kBroken},
      {"non-canonical last digit", package, noncanonical, k.pub, kBroken},
      {"63 bytes", package, qlm_test::base64url(sig.substr(0, 63)), k.pub, kBroken},
      {"65 bytes", package, qlm_test::base64url(sig + "x"), k.pub, kBroken},
      {"other bytes", "das Paket!", good, k.pub, kMismatch},
      {"key too short", package, good, off, kBadKey},
      {"key no point", package, good, not_on_curve, kBadKey},
  };
  for (const auto& c : cases) {
    const auto r = update::verify_signature(c.package, c.signature, c.key);
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.what;
  }
  // The test programs carry the build's test key.
  EXPECT_EQ(update::update_public_key().size(), 32u);
}

TEST(UpdateSignature, PackageCutAt300MiB) {
  const KeyPair k;
  // One byte more than the download keeps. The test holds the whole package in memory.
  const std::string whole(update::MAX_PACKAGE + 1, 'x');
  const std::string sig = qlm_test::base64url(k.sign(whole));
  // The check itself has no size limit: the uncut package passes.
  EXPECT_TRUE(update::verify_signature(whole, sig, k.pub));
  // A package cut at the limit no longer fits its signature, which is how an oversized one gets
  // refused. The view avoids a second copy of the bytes.
  const auto cut = update::verify_signature(std::string_view(whole).substr(0, update::MAX_PACKAGE), sig, k.pub);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), kMismatch);
}

TEST(UpdateRun, Table) {
  // printf repeats its format for each argument, so every bar marks the end of one. Blanks,
  // quotes, $HOME and * arrive unchanged, which shows that no shell reads the arguments.
  const auto args = update::run("/usr/bin/printf", {"%s|", "a b", "\"q\" 'r'", "$HOME", "*"});
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(*args, "a b|\"q\" 'r'|$HOME|*|");
  // The error is made of the program's name and its error output, trimmed at both ends; the byte
  // 0xff is not valid UTF-8 and becomes the replacement character. Normal output is left out of
  // it.
  const auto failed = update::run("/bin/sh", {"-c", "echo out; echo '  kaputt \xff ' >&2; exit 3"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "/bin/sh: kaputt \xEF\xBF\xBD");
  // Death by a signal is a failure as well; with no error output only the name and the colon
  // remain.
  const auto killed = update::run("/bin/sh", {"-c", "kill -9 $$"});
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error(), "/bin/sh: ");
  // A program that cannot be started gives the system's error text instead.
  const auto missing = update::run("/nicht/da", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "/nicht/da: No such file or directory");
}

// The stand-ins for the macOS tools take only their one command line.
TEST(UpdateTools, StandIns) {
  qlm_test::TempDir d;
  const auto& t = update::tools();
  // The version key appears three times: in an inner dict, in a comment and at the top level. Only
  // the last may be found, so a plain text search would give the wrong value.
  qlm_test::write_text(d / "Info.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>Inner</key>
  <dict><key>CFBundleShortVersionString</key><string>9.9.9</string></dict>
  <key>CFBundleName</key>
  <string>KNX &amp; Quillmere</string>
  <!-- <key>CFBundleShortVersionString</key><string>1.1</string> -->
  <key>CFBundleShortVersionString</key>
  <string>0.40.0</string>
  <key>LSMinimumSystemVersion</key>
  <integer>12</integer>
</dict>
</plist>
)");
  const auto plist = (d / "Info.plist").string();
  const auto print = [&](const std::string& key) { return update::run(t.plistbuddy, {"-c", "Print :" + key, plist}); };
  EXPECT_EQ(print("CFBundleShortVersionString").value_or("?"), "0.40.0");
  EXPECT_EQ(print("CFBundleName").value_or("?"), "KNX & Quillmere");
  EXPECT_FALSE(print("Fehlt"));
  // The key exists, but its value is an integer; only string values are printed.
  EXPECT_FALSE(print("LSMinimumSystemVersion"));
  EXPECT_FALSE(update::run(t.plistbuddy, {"-c", "Set :CFBundleName x", plist}));
  qlm_test::write_text(d / "binary.plist", "bplist00...");
  EXPECT_FALSE(update::run(t.plistbuddy, {"-c", "Print :CFBundleName", (d / "binary.plist").string()}));

  // ditto: folders, modes and links as the archive records them; nothing outside the folder.
  const std::string zip = qlm_test::make_zip({{"A.app/", "", true, "", S_IFDIR | 0755},
                                              {"A.app/Contents/MacOS/run", "#!/bin/sh\necho hallo\n", true, "", S_IFREG | 0755},
                                              {"A.app/Contents/Info.plist", "<plist/>", false, "", S_IFREG | 0600},
                                              {"A.app/Contents/Current", "MacOS", true, "", S_IFLNK | 0777},
                                              {"plain.txt", "x"}});
  qlm_test::write_text(d / "p.zip", zip);
  ASSERT_TRUE(update::run(t.ditto, {"-x", "-k", (d / "p.zip").string(), (d / "out").string()}));
  // The path leads through the link "Current" to "MacOS", so this works only if the link and the
  // execute permission were both restored.
  EXPECT_EQ(update::run((d / "out/A.app/Contents/Current/run").string(), {}).value_or("?"), "hallo");
  EXPECT_EQ(fs::status(d / "out/A.app/Contents/Info.plist").permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_TRUE(fs::is_symlink(d / "out/A.app/Contents/Current"));
  EXPECT_EQ(qlm_test::read_text(d / "out/plain.txt"), "x");
  // Unpacked into "out2", this name would land one level up, in the test's folder, which is where
  // its absence is checked.
  qlm_test::write_text(d / "evil.zip", qlm_test::make_zip({{"../evil.txt", "x"}}));
  const auto evil = update::run(t.ditto, {"-x", "-k", (d / "evil.zip").string(), (d / "out2").string()});
  ASSERT_FALSE(evil);
  EXPECT_FALSE(fs::exists(d / "evil.txt"));
  // The same call without "-k" is refused.
  EXPECT_FALSE(update::run(t.ditto, {"-x", (d / "p.zip").string(), (d / "out3").string()}));
  qlm_test::write_text(d / "nozip", "no archive");
  EXPECT_FALSE(update::run(t.ditto, {"-x", "-k", (d / "nozip").string(), (d / "out4").string()}));

  EXPECT_TRUE(update::run(t.xattr, {"-cr", (d / "out").string()}));
  EXPECT_FALSE(update::run(t.xattr, {"-d", "com.apple.quarantine", (d / "out").string()}));
}

// A program folder and the packages served from a local HTTPS stand-in, signed with the
// build's test key.
class UpdateInstallers : public AppTest {
 protected:
  // The base class sets up first. The server must exist before its CA file can be named, and
  // before a test calls serve().
  void SetUp() override {
    AppTest::SetUp();
    peer = std::make_unique<qlm_test::HttpPeer>(qlm_test::HttpPeer::Tls{}, json::object(), kHost);
    ::setenv("QLM_CA_FILE", peer->ca_file().c_str(), 1);
    fs::create_directories(folder);
  }
  void TearDown() override {
    ::unsetenv("QLM_CA_FILE");
    AppTest::TearDown();
  }
  // Serves the bytes as /<name>, signed; gives the manifest entry.
  update::Entry serve(const std::string& name, const std::string& bytes) {
    // The served copy lies beside the program folder, not in it, so it cannot be mistaken for an
    // installed file.
    qlm_test::write_text(dir / ("served-" + name), bytes);
    // Routes add up over a test, so earlier packages stay available; serving the same name again
    // replaces the old one.
    routes["/" + name] = {{"body_file", (dir / ("served-" + name)).string()}};
    peer->set_routes(routes);
    // The entry states no size, so these tests do not touch the size check.
    return {peer->url("/" + name), qlm_test::sign_ed25519(QLM_UPDATE_TEST_KEY, bytes), std::nullopt};
  }
  // A program that answers "--version" with the text.
  static std::string program(const std::string& says) { return "#!/bin/sh\necho '" + says + "'\n"; }
  // Packed as an executable, since the installer starts the new qlm-box.exe with "--version"
  // before it exchanges anything; here that is a shell script.
  static qlm_test::ZipFile exe(std::string name, std::string bytes) {
    return {std::move(name), std::move(bytes), true, "", S_IFREG | 0755};
  }
  void put(const std::string& name, const std::string& text) { qlm_test::write_text(folder / name, text); }
  std::string in(const std::string& name) { return qlm_test::read_text(folder / name); }

  std::unique_ptr<qlm_test::HttpPeer> peer;
  json routes = json::object();
  // Built from the base class's `dir`, which exists before the members of this class are
  // initialised.
  fs::path folder = dir / "Programm";
};

TEST_F(UpdateInstallers, WindowsFolder) {
  put("qlm-box.exe", "alt box");
  put("knx-quillmere.exe", "alt app");
  put("hilfe.txt", "alt hilfe");
  // Everything lies under "app/", and the files below must still arrive directly in the program
  // folder.
  const auto good = serve("good.zip", qlm_test::make_zip({{"app/", ""},
                                                          exe("app/qlm-box.exe", program("qlm-box 0.40.0")),
                                                          exe("app/knx-quillmere.exe", "neu app"),
                                                          {"app/hilfe.txt", "neu hilfe"},
                                                          {"app/neu.txt", "ganz neu"}}));
  ASSERT_TRUE(update::install_win("0.40.0", good, folder));
  EXPECT_EQ(in("knx-quillmere.exe"), "neu app");
  // A replaced file stays beside the new one with ".old" added; a file that is new to the folder
  // gets no such copy.
  EXPECT_EQ(in("qlm-box.exe.old"), "alt box");
  EXPECT_EQ(in("hilfe.txt"), "neu hilfe");
  EXPECT_EQ(in("hilfe.txt.old"), "alt hilfe");
  EXPECT_EQ(in("neu.txt"), "ganz neu");
  EXPECT_FALSE(fs::exists(folder / "neu.txt.old"));
  // The working folder is gone after a success.
  EXPECT_FALSE(fs::exists(folder / ".KNX Quillmere-update"));
  EXPECT_NE(log_text().find("Windows-App auf 0.40.0 ausgetauscht"), std::string::npos);

  // A second install replaces the ".old" files of the first.
  const auto again = serve("again.zip", qlm_test::make_zip({exe("qlm-box.exe", program("0.40.1")),
                                                            exe("knx-quillmere.exe", "app 2")}));
  ASSERT_TRUE(update::install_win("0.40.1", again, folder));
  // The first install had left "alt app" under this name.
  EXPECT_EQ(in("knx-quillmere.exe.old"), "neu app");
  EXPECT_EQ(in("knx-quillmere.exe"), "app 2");
  EXPECT_EQ(in("hilfe.txt.old"), "alt hilfe");  // not in this package: untouched
}

TEST_F(UpdateInstallers, WindowsFolderRefusalsChangeNothing) {
  // Restores the starting state, so that one row's damage cannot hide or cause a failure in the
  // next.
  const auto before = [&] {
    put("qlm-box.exe", "alt box");
    put("knx-quillmere.exe", "alt app");
    put("c.dll", "alt c");
  };
  struct Case {
    const char* what;
    std::string zip;
    std::string error;
  };
  // A missing program is found before any exchange. In the row with the other version both files
  // are present, so only the answer to "--version" gives it away.
  const Case cases[] = {
      {"no app", qlm_test::make_zip({exe("qlm-box.exe", program("0.40.0"))}), "Im Paket fehlt knx-quillmere.exe."},
      {"no box", qlm_test::make_zip({exe("knx-quillmere.exe", "a")}), "Im Paket fehlt qlm-box.exe."},
      {"other version",
       qlm_test::make_zip({exe("qlm-box.exe", program("qlm-box 0.40.1")), exe("knx-quillmere.exe", "a")}),
       "Das Paket enthält „qlm-box 0.40.1“ statt Version 0.40.0."},
      {"no zip", "kein Archiv", "Paket unlesbar: Not a zip archive"},
  };
  for (const auto& c : cases) {
    before();
    const auto r = update::install_win("0.40.0", serve("p.zip", c.zip), folder);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    EXPECT_EQ(in("qlm-box.exe"), "alt box") << c.what;
    EXPECT_EQ(in("knx-quillmere.exe"), "alt app") << c.what;
    // An ".old" file would show that the exchange had begun.
    EXPECT_FALSE(fs::exists(folder / "qlm-box.exe.old")) << c.what;
  }
  // A download answered 404, and a signature for other bytes.
  before();
  // The signature "x" would be refused too, but the failed download is reported first.
  const auto missing = update::install_win("0.40.0", {peer->url("/fehlt.zip"), "x", std::nullopt}, folder);
  EXPECT_EQ(err(missing), "Download fehlgeschlagen (HTTP 404)");
  auto forged = serve("f.zip", qlm_test::make_zip({exe("qlm-box.exe", program("0.40.0")), exe("knx-quillmere.exe", "a")}));
  // A genuine signature from the right key over other bytes; the package itself could be
  // installed.
  forged.signature = qlm_test::sign_ed25519(QLM_UPDATE_TEST_KEY, "etwas anderes");
  EXPECT_EQ(err(update::install_win("0.40.0", forged, folder)), kMismatch);
  EXPECT_EQ(in("qlm-box.exe"), "alt box");
}

TEST_F(UpdateInstallers, WindowsFolderFailureAtTheThirdFileRollsBack) {
  put("qlm-box.exe", "alt box");
  put("knx-quillmere.exe", "alt app");
  put("c.dll", "alt c");
  // A file cannot be renamed over a folder with something in it, so c.dll cannot be moved aside,
  // while nothing stands in the way of the two programs before it.
  fs::create_directories(folder / "c.dll.old" / "voll");  // a non-empty folder at the ".old" name
  const auto p = serve("p.zip", qlm_test::make_zip({exe("qlm-box.exe", program("0.40.0")),
                                                    exe("knx-quillmere.exe", "neu app"), {"c.dll", "neu c"}}));
  const auto r = update::install_win("0.40.0", p, folder);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "c.dll lässt sich nicht austauschen.");
  EXPECT_EQ(in("qlm-box.exe"), "alt box");
  EXPECT_EQ(in("knx-quillmere.exe"), "alt app");
  EXPECT_EQ(in("c.dll"), "alt c");
  // The rollback must also clear the ".old" names, so the folder looks as if no update had been
  // tried.
  EXPECT_FALSE(fs::exists(folder / "qlm-box.exe.old"));
  EXPECT_FALSE(fs::exists(folder / "knx-quillmere.exe.old"));
}

TEST_F(UpdateInstallers, StandAloneProgram) {
  const auto box = folder / "qlm-box";
  put("qlm-box", "alte box");
  const auto good = serve("box", program("qlm-box 0.40.0"));
  ASSERT_TRUE(update::detail::install_native("0.40.0", good, box));
  // Starting it also proves that the exchanged file is executable, although it was downloaded as
  // plain bytes.
  EXPECT_EQ(update::run(box.string(), {"--version"}).value_or("?"), "qlm-box 0.40.0");
  // The new program is first put beside the old one under this name; after the exchange it must be
  // gone.
  EXPECT_FALSE(fs::exists(folder / "qlm-box.new"));
  EXPECT_NE(log_text().find("Box auf 0.40.0 ausgetauscht"), std::string::npos);

  // Correctly signed, but the program names another version: the ".new" file is removed and the
  // installed one still runs.
  const auto wrong = serve("wrong", program("qlm-box 0.40.1"));
  const auto r = update::detail::install_native("0.40.0", wrong, box);
  EXPECT_EQ(err(r), "Das Paket enthält „qlm-box 0.40.1“ statt Version 0.40.0.");
  EXPECT_FALSE(fs::exists(folder / "qlm-box.new"));
  EXPECT_EQ(update::run(box.string(), {"--version"}).value_or("?"), "qlm-box 0.40.0");
  // The path is handed over as a result that may itself be an error. That error comes back
  // unchanged, even with a good package.
  EXPECT_EQ(err(update::detail::install_native("0.40.0", good, std::unexpected(std::string("kein Pfad")))),
            "kein Pfad");
}

TEST_F(UpdateInstallers, DownloadStopsAtTheLimit) {
  // The server makes up the body, 5000 times "x", with no file behind it.
  routes["/gross"] = {{"body_size", 5000}};
  routes["/abbruch"] = {{"body_size", 5000}, {"break_after", 100}};
  peer->set_routes(routes);
  // Reaching the limit is no error: the first 1000 bytes come back as a success, and it is left to
  // the signature check to refuse the cut package.
  const auto cut = update::download(peer->url("/gross"), 1000);
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(*cut, std::string(1000, 'x'));
  EXPECT_EQ(err(update::download(peer->url("/fehlt"), 1000)), "Download fehlgeschlagen (HTTP 404)");
  // The limit lies above the announced 5000 bytes, so only the connection broken after 100 bytes
  // can end this download.
  EXPECT_EQ(err(update::download(peer->url("/abbruch"), 10000)), "Download abgebrochen (Network Error)");
}

}  // namespace
