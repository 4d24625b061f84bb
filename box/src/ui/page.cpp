/*
 * Serves the web page in one of six languages and three static files from data linked into the
 * program; response bodies are views into that data. ui_page has choose_page_lang try the query,
 * the cookie and the Accept-Language header in a fixed order, with English as the last resort.
 * Each candidate goes through page_lang, which accepts only languages in the table and returns a
 * view into it. The only shared state is this table, which does not change once built.
 */
#include "ui/page.hpp"

#include <array>
#include <cstddef>

#include "http/query.hpp"
#include "qlm_core/runtime.hpp"
#include "qlm_core/text.hpp"

// The built pages and files (web/CMakeLists.txt assembles them into the program).
#define QLM_WEB_BLOB(name) extern "C" const char name[], name##_end[];
// Each use declares a start and an end symbol, here qlm_web_page_de and qlm_web_page_de_end. C
// linkage keeps the names unmangled, so they must match the symbols in the assembled data exactly.
QLM_WEB_BLOB(qlm_web_page_de)
QLM_WEB_BLOB(qlm_web_page_en)
QLM_WEB_BLOB(qlm_web_page_nl)
QLM_WEB_BLOB(qlm_web_page_fr)
QLM_WEB_BLOB(qlm_web_page_it)
QLM_WEB_BLOB(qlm_web_page_es)
QLM_WEB_BLOB(qlm_web_csp_de)
QLM_WEB_BLOB(qlm_web_csp_en)
QLM_WEB_BLOB(qlm_web_csp_nl)
QLM_WEB_BLOB(qlm_web_csp_fr)
QLM_WEB_BLOB(qlm_web_csp_it)
QLM_WEB_BLOB(qlm_web_csp_es)
QLM_WEB_BLOB(qlm_web_geist)
QLM_WEB_BLOB(qlm_web_geist_mono)
QLM_WEB_BLOB(qlm_web_zip)
#undef QLM_WEB_BLOB

namespace qlm_box {
namespace {

// The length is the distance between the two symbols, so the data needs no terminator and may
// contain zero bytes.
std::string_view blob(const char* begin, const char* end) {
  return {begin, static_cast<std::size_t>(end - begin)};
}

// The views refer to linked-in data and literals, which last as long as the program.
struct Page {
  std::string_view lang;
  std::string_view html;
  std::string_view csp;
};

const std::array<Page, 6>& pages() {
  // Built on the first call. English must stay at index 1, because ui_page uses that position as
  // its default.
  static const std::array<Page, 6> table{{
      {"de", blob(qlm_web_page_de, qlm_web_page_de_end), blob(qlm_web_csp_de, qlm_web_csp_de_end)},
      {"en", blob(qlm_web_page_en, qlm_web_page_en_end), blob(qlm_web_csp_en, qlm_web_csp_en_end)},
      {"nl", blob(qlm_web_page_nl, qlm_web_page_nl_end), blob(qlm_web_csp_nl, qlm_web_csp_nl_end)},
      {"fr", blob(qlm_web_page_fr, qlm_web_page_fr_end), blob(qlm_web_csp_fr, qlm_web_csp_fr_end)},
      {"it", blob(qlm_web_page_it, qlm_web_page_it_end), blob(qlm_web_csp_it, qlm_web_csp_it_end)},
      {"es", blob(qlm_web_page_es, qlm_web_page_es_end), blob(qlm_web_csp_es, qlm_web_csp_es_end)},
  }};
  return table;
}

// A header value counts only when it holds nothing but visible ASCII, blanks and tabs.
bool plain_ascii(std::string_view v) {
  for (const unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::optional<std::string_view> first_header(const std::vector<std::pair<std::string, std::string>>& headers,
                                             std::string_view name) {
  for (const auto& [k, v] : headers) {
    // The first header of that name decides, even when its value is refused and a later one would
    // pass. Names are compared exactly, so lookups rely on lower-case keys. The result points into
    // `headers`.
    if (k == name) return plain_ascii(v) ? std::optional<std::string_view>(v) : std::nullopt;
  }
  return std::nullopt;
}

// Calls f on each piece of s between separators until f gives a result.
template <class F>
std::optional<std::string_view> first_of(std::string_view s, char sep, F f) {
  // Without a separator, find gives npos and substr takes the whole rest, so the last piece is
  // tried before the loop ends. Empty pieces are passed to f too.
  for (;;) {
    const auto cut = s.find(sep);
    if (auto r = f(s.substr(0, cut))) return r;
    if (cut == std::string_view::npos) return std::nullopt;
    s.remove_prefix(cut + 1);
  }
}

// A missing key and an unsupported language give the same empty result, so the caller moves on to
// its next source.
std::optional<std::string_view> query_lang(const std::map<std::string, std::string>& query, const char* key) {
  const auto it = query.find(key);
  return it == query.end() ? std::nullopt : page_lang(it->second);
}

// The response refers to the body without owning it, so the body has to outlive the response.
http::Response constant(std::string_view body, std::string_view type) {
  http::Response r;
  r.body_view = body;
  r.headers.emplace_back("Content-Type", std::string(type));
  return r;
}

}  // namespace

std::optional<std::string_view> page_lang(std::string_view tag) {
  tag = qlm_core::trim_ascii_space(tag);
  // Drops the region: "de-AT" becomes "de". A form such as "de_AT" keeps its five characters and
  // is refused by the length check.
  tag = tag.substr(0, tag.find('-'));
  if (tag.size() != 2) return std::nullopt;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  const char code[2] = {lower(tag[0]), lower(tag[1])};
  for (const auto& p : pages()) {
    // Returns the table's own text rather than the argument or the local `code`, so the result
    // stays valid after both are gone.
    if (p.lang == std::string_view(code, 2)) return p.lang;
  }
  return std::nullopt;
}

std::string_view choose_page_lang(const std::map<std::string, std::string>& query,
                                  const std::vector<std::pair<std::string, std::string>>& headers) {
  if (auto l = query_lang(query, "lang")) return *l;
  if (const auto cookie = first_header(headers, "cookie")) {
    const auto l = first_of(*cookie, ';', [](std::string_view piece) -> std::optional<std::string_view> {
      piece = qlm_core::trim_ascii_space(piece);
      constexpr std::string_view kName = "qlm_lang=";
      // Pieces after the first usually start with a blank, as in "a=1; qlm_lang=fr", hence the
      // trim. An unsupported value does not end the search through the remaining pieces.
      return piece.starts_with(kName) ? page_lang(piece.substr(kName.size())) : std::nullopt;
    });
    if (l) return *l;
  }
  if (auto l = query_lang(query, "sl")) return *l;
  if (const auto accept = first_header(headers, "accept-language")) {
    // The order in the header decides; the weight after ";" is cut off. "pt-BR, fr;q=0.5,
    // de;q=0.9" gives "fr", the first listed language that has a page.
    const auto l = first_of(*accept, ',', [](std::string_view item) { return page_lang(item.substr(0, item.find(';'))); });
    if (l) return *l;
  }
  return "en";
}

http::Response ui_page(const std::map<std::string, std::string>& query,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
  const auto lang = choose_page_lang(query, headers);
  const Page* page = &pages()[1];
  for (const auto& p : pages()) {
    if (p.lang == lang) page = &p;
  }
  // The page and its policy must come from the same table row, since the policy's hashes belong to
  // the scripts of that page.
  auto r = constant(page->html, "text/html; charset=utf-8");
  // The same address can give different languages, so the page is not to be stored, and Vary names
  // the two request headers that influence the choice.
  r.headers.emplace_back("Cache-Control", "no-store");
  r.headers.emplace_back("Vary", "Accept-Language, Cookie");
  // Only the page's own two inline scripts (by their hashes) and scripts from the box run.
  r.headers.emplace_back("Content-Security-Policy", std::string(page->csp));
  return r;
}

void add_ui_routes(http::Router& router) {
  router.add("GET", "/",
             http::query_map_handler([](http::QueryMap query, http::Request req) -> qlm_core::awaitable<http::Response> {
               co_return ui_page(query, req.headers);
             }));
  struct File {
    const char* path;
    std::string_view body;
    const char* type;
    bool cached;
  };
  const std::array<File, 3> files{{
      {"/vendor/Geist.woff2", blob(qlm_web_geist, qlm_web_geist_end), "font/woff2", true},
      {"/vendor/GeistMono.woff2", blob(qlm_web_geist_mono, qlm_web_geist_mono_end), "font/woff2", true},
      {"/vendor/zip.min.js", blob(qlm_web_zip, qlm_web_zip_end), "text/javascript; charset=utf-8", false},
  }};
  for (const auto& f : files) {
    // Captured by copy, because the local array is gone once this function returns while the
    // handlers are still in use. The copied view stays valid, as it points to linked-in data.
    router.add("GET", f.path, [f](http::Request) -> qlm_core::awaitable<http::Response> {
      auto r = constant(f.body, f.type);
      // 604,800 seconds are 7 days. Of the three files only the fonts get this header.
      if (f.cached) r.headers.emplace_back("Cache-Control", "max-age=604800");
      co_return r;
    });
  }
}

}  // namespace qlm_box
