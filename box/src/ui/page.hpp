#pragma once
// The browser page: GET / in the language the request asks for, and the page's three files
// under /vendor/. Pages and files are built into the program; nothing is read from disk.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/router.hpp"

namespace qlm_box {

// One language tag to a page language ("de", "en", "nl", "fr", "it", "es"), or none: trimmed,
// A-Z lower-cased, cut at the first "-".
std::optional<std::string_view> page_lang(std::string_view tag);

// The language of GET /: query lang, the first Cookie header's qlm_lang, query sl, the first
// Accept-Language header, else "en".
std::string_view choose_page_lang(const std::map<std::string, std::string>& query,
                                  const std::vector<std::pair<std::string, std::string>>& headers);

// The reply of GET / for that query and those headers (names in lower case).
http::Response ui_page(const std::map<std::string, std::string>& query,
                       const std::vector<std::pair<std::string, std::string>>& headers);

// GET / and the three /vendor/ files.
void add_ui_routes(http::Router& router);

}  // namespace qlm_box
