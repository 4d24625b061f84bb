#pragma once
// The app's own texts: German in the code, translated once at start into the app language.
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace qlm_app {

// The six languages of the app; German is the language of the code.
inline constexpr std::array<std::string_view, 6> kAppLanguages{"de", "en", "nl", "fr", "it", "es"};

// The system's preferred languages from the environment: LANGUAGE split at ":", else the first
// of LC_ALL, LC_MESSAGES and LANG; each without codeset (".UTF-8") and modifier ("@euro");
// empty entries, "C" and "POSIX" count as none.
std::vector<std::string> preferred_languages_from_env();

// The app language for a list of preferred languages: the first one's first two characters
// when they are one of the six, "en" for any other, "de" for an empty list.
std::string app_lang_for(const std::vector<std::string>& preferred);

// The app language, chosen once at start (set_app_lang); "de" until then.
const std::string& appLang();
void set_app_lang(std::string lang);

// One row of the translation table: the German key and its English, Dutch, French, Italian
// and Spanish texts.
struct TrRow {
  std::string_view de;
  std::array<std::string_view, 5> tr;
};
// The whole table, in its order.
const std::vector<TrRow>& TR();

// The text in the app language; German, and every text without a row, unchanged.
std::string L(std::string_view german);

// Puts `value` in place of the first "%@" (callers look the key up first, then format).
std::string fill(std::string text, std::string_view value);

}  // namespace qlm_app
