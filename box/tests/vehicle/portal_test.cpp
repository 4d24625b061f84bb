/*
 * Checks the text helpers for signing in to the portal: parse_form, which pulls the target address
 * and the input fields out of an HTML page, and enc, url_origin and random_hex, which handle
 * addresses and random values. No network is involved. The form table fixes that pages are
 * searched as plain text rather than parsed as HTML, so quoting and letter case decide what is
 * found.
 */
#include "vehicle/portal.hpp"

#include <gtest/gtest.h>

namespace {

namespace vehicle = qlm_box::vehicle;

TEST(PortalForm, Table) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    std::string page;
    std::string url;
    std::string target;
    Fields fields;
  };
  // The opening tag in the rows is followed by this one field, so those rows differ in the action
  // alone. Several leave out the closing form tag, which must not matter.
  const std::string in = R"(<input name="email" value="">)";
  // The action decides the target. With a leading slash it follows the origin and the page's query
  // is lost; a relative one follows the page's last slash, so "next" on /a/b/c gives /a/b/next.
  // Without an action the full address stays, query included. Attributes need double quotes:
  // name='email' is not seen, and value='w' reads as empty. Fields behind the closing form tag are
  // left out, as the missing "after" shows.
  const Case cases[] = {
      {"an action from the root, &amp; read as &", R"(<form action="/u/login?state=a&amp;x=1">)" + in + "</form>",
       "https://id.example/a/b?q=1", "https://id.example/u/login?state=a&x=1", {{"email", ""}}},
      {"no action: the page's own address", "<form method=\"post\">" + in, "https://id.example/a/b?q=1",
       "https://id.example/a/b?q=1", {{"email", ""}}},
      {"a relative action beside the page", R"(<form action="next">)" + in, "https://id.example/a/b/c",
       "https://id.example/a/b/next", {{"email", ""}}},
      {"an absolute action unchanged", R"(<form action="https://other.example/x">)" + in, "https://id.example/a",
       "https://other.example/x", {{"email", ""}}},
      {"an empty action: the page cut behind its last slash", R"(<form action="">)" + in, "https://id.example/a/b/c",
       "https://id.example/a/b/", {{"email", ""}}},
      {"a relative action on an address without a path", R"(<form action="x">)" + in, "https://id.example",
       "https://id.example/x", {{"email", ""}}},
      {"the first name=\" counts, data-name included",
       R"(<form action="/p"><input data-name="x" name="email" value="v"></form>)", "https://id.example/",
       "https://id.example/p", {{"x", "v"}}},
      {"single quotes do not count",
       R"(<form action='/p'><input name='email' value='v'><input name="password" value='w'></form>)",
       "https://id.example/a", "https://id.example/a", {{"password", ""}}},
      {"unnamed inputs give nothing, hidden and submit fields keep their values",
       R"(<form action="/p"><input type="hidden" name="state" value="s1"><input type="text">)"
       R"(<input name="username"><input type="password" name="password"><input type="submit" name="go" value="Los">)"
       R"(</form><input name="after" value="x">)",
       "https://id.example/a",
       "https://id.example/p",
       {{"state", "s1"}, {"username", ""}, {"password", ""}, {"go", "Los"}}},
      {"an e-mail field without a password field", R"(<form action="/p"><input name="email" value="a&amp;b"></form>)",
       "https://id.example/a", "https://id.example/p", {{"email", "a&b"}}},
      {"a value without its closing quote is absent", R"(<form action="/p"><input name="email" value="x></form>)",
       "https://id.example/a", "https://id.example/p", {{"email", ""}}},
  };
  for (const auto& c : cases) {
    const auto f = vehicle::parse_form(c.page, c.url);
    ASSERT_TRUE(f) << c.what;
    EXPECT_EQ(f->target, c.target) << c.what;
    // Compared as an ordered list, so fields must keep the order they have on the page.
    EXPECT_EQ(f->fields, c.fields) << c.what;
  }
  // Upper-case tags are not recognised, even though HTML would allow them.
  EXPECT_FALSE(vehicle::parse_form("<FORM action=\"/x\"><input name=\"email\"></FORM>", "https://id.example/"));
  EXPECT_FALSE(vehicle::parse_form("keine Formulare", "https://id.example/"));
}

TEST(PortalHelpers, EncOriginRandom) {
  // A blank becomes %20, not the plus sign used in form bodies.
  EXPECT_EQ(vehicle::enc("openid cars profile"), "openid%20cars%20profile");
  EXPECT_EQ(vehicle::enc("https://127.0.0.3/login"), "https%3A%2F%2F127.0.0.3%2Flogin");
  EXPECT_EQ(vehicle::enc("6c2b-x@apps_example.de~1"), "6c2b-x%40apps_example.de~1");
  // Encoding works byte by byte: the letter is C3 A4 in UTF-8 and gives two escapes.
  EXPECT_EQ(vehicle::enc("ä"), "%C3%A4");
  EXPECT_EQ(vehicle::url_origin("https://id.example/a/b"), "https://id.example");
  EXPECT_EQ(vehicle::url_origin("https://id.example"), "https://id.example");
  // Without a scheme the text is simply cut at its first slash.
  EXPECT_EQ(vehicle::url_origin("id.example/a"), "id.example");
  EXPECT_EQ(vehicle::random_hex(0), "");
  const std::string three = vehicle::random_hex(3);
  // The argument counts bytes, and each byte takes two hex digits.
  EXPECT_EQ(three.size(), 6u);
  EXPECT_EQ(three.find_first_not_of("0123456789abcdef"), std::string::npos);
  // With 16 random bytes a chance match is too unlikely to make this test fail.
  EXPECT_NE(vehicle::random_hex(16), vehicle::random_hex(16));
}

}  // namespace
