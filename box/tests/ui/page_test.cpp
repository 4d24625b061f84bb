/*
 * Checks how a language tag is reduced to one of the page's languages, and that a page reply
 * carries the chosen language in its HTML along with its fixed headers.
 */
#include "ui/page.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qlm_box {
namespace {

TEST(PageLang, NormalisesOneTag) {
  // The tag is trimmed, lowercased and cut at the first hyphen, so "en-GB-x" gives "en"; "de_AT"
  // has no hyphen and fails as a whole. The last literal is split because "e" would otherwise
  // count as a hex digit.
  const std::vector<std::pair<std::string, std::optional<std::string_view>>> rows = {
      {"de", "de"},  {" DE-at ", "de"}, {"fr-CH", "fr"}, {"\tES\t", "es"}, {"it-", "it"}, {"nl", "nl"},
      {"en-GB-x", "en"}, {"deu", std::nullopt}, {"de_AT", std::nullopt}, {"", std::nullopt},
      {"-de", std::nullopt}, {"pl", std::nullopt}, {"d", std::nullopt}, {"\xc3\x84" "e", std::nullopt},
  };
  for (const auto& [tag, want] : rows) EXPECT_EQ(page_lang(tag), want) << '"' << tag << '"';
}

TEST(PageLang, PageRepliesCarryTheirLanguageAndHeaders) {
  const auto r = ui_page({{"lang", "it"}}, {});
  EXPECT_EQ(r.status, 200u);
  EXPECT_TRUE(r.body_view.starts_with("<!doctype html>\n<html lang=\"it\">"));
  std::map<std::string, std::string> h(r.headers.begin(), r.headers.end());
  EXPECT_EQ(h["Content-Type"], "text/html; charset=utf-8");
  EXPECT_EQ(h["Cache-Control"], "no-store");
  EXPECT_EQ(h["Vary"], "Accept-Language, Cookie");
  EXPECT_TRUE(h["Content-Security-Policy"].starts_with("script-src 'self' 'sha256-"));
}

}  // namespace
}  // namespace qlm_box
