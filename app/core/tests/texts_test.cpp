/*
 * Checks how the app picks its language from the environment, that its translation table is
 * complete, and what a lookup returns. The German text is itself the key of a row, and L gives it
 * back unchanged for German or when no row exists. The chosen language and the environment
 * variables are shared by the whole process, so the tests that change them set German again or
 * unset the variables at the end.
 */
#include "qlm_app/texts.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "qlm_test/support.hpp"

#include "fakes.hpp"

namespace qlm_app {
namespace {

// Matches do not overlap, as the search goes on behind each hit. `what` must not be empty: the
// position would stop advancing and the loop would never end.
std::size_t count(std::string_view s, std::string_view what) {
  std::size_t n = 0;
  for (auto at = s.find(what); at != std::string_view::npos; at = s.find(what, at + what.size())) ++n;
  return n;
}

// `app` is the language of the app's own texts and `sl` the one asked of the page, and the two may
// differ: the app has no Portuguese, so pt_BR gives English menus while the page gets "pt". With
// LANG unset or "C" the app is German but the page English.
struct LangCase {
  const char* lang;  // LANG; nullptr: unset
  const char* app;
  const char* sl;
};

TEST(AppTexts, LanguageFromTheEnvironment) {
  for (const auto& c : {LangCase{"de_CH.UTF-8", "de", "de"}, LangCase{"pt_BR", "en", "pt"},
                        LangCase{nullptr, "de", "en"}, LangCase{"C", "de", "en"}, LangCase{"fr_FR", "fr", "fr"},
                        LangCase{"nl_NL.UTF-8@euro", "nl", "nl"}}) {
    // Clears what the machine running the tests has set, since these variables could decide the
    // result in place of LANG.
    for (const char* v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) ::unsetenv(v);
    if (c.lang) ::setenv("LANG", c.lang, 1);
    const auto preferred = preferred_languages_from_env();
    EXPECT_EQ(app_lang_for(preferred), c.app) << (c.lang ? c.lang : "(none)");
    test::World w;
    AppDelegate app(w.ports(), Launch{"/home/x", std::nullopt, "0.39.2", preferred});
    EXPECT_EQ(app.pageURL(), std::string("http://127.0.0.1:8790/?sl=") + c.sl) << (c.lang ? c.lang : "(none)");
  }
  // LANGUAGE comes first, in its order; LC_ALL before LANG.
  ::setenv("LANGUAGE", "it_IT:en", 1);
  EXPECT_EQ(preferred_languages_from_env(), (std::vector<std::string>{"it_IT", "en"}));
  ::unsetenv("LANGUAGE");
  ::setenv("LC_ALL", "es_ES.UTF-8", 1);
  EXPECT_EQ(preferred_languages_from_env(), (std::vector<std::string>{"es_ES"}));
  ::unsetenv("LC_ALL");
  ::unsetenv("LANG");
}

TEST(AppTexts, EveryRowTranslatedWithItsPlaceholdersEllipsisAndName) {
  const auto& rows = TR();
  // A fixed count, so adding or removing a row means changing this number too.
  EXPECT_EQ(rows.size(), 94u);
  std::set<std::string_view> keys;
  for (const auto& row : rows) {
    EXPECT_TRUE(keys.insert(row.de).second) << "twice: " << row.de;
    for (auto t : row.tr) {
      EXPECT_FALSE(t.empty()) << row.de;
      // A translation with a missing or extra placeholder would lose a value or show a raw "%@".
      EXPECT_EQ(count(t, "%@"), count(row.de, "%@")) << t;
      EXPECT_EQ(t.ends_with("…"), row.de.ends_with("…")) << t;
      if (row.de.find("KNX Quillmere") != std::string_view::npos) {
        EXPECT_NE(t.find("KNX Quillmere"), std::string_view::npos) << t;
      }
      EXPECT_EQ(t.ends_with(":8790"), row.de.ends_with(":8790")) << t;
    }
  }
  EXPECT_TRUE(keys.contains("Box angehalten – nach fünf Abbrüchen nicht mehr neu gestartet"));
}

// Every text that the app's code passes to L as a literal has its row, so that no German line
// is left in a translated app.
TEST(AppTexts, EveryTextOfTheCodeHasItsRow) {
  std::set<std::string_view> keys;
  for (const auto& row : TR()) keys.insert(row.de);
  // Counts the literals checked, so that the test cannot pass by finding next to none, for
  // instance after L gets another name.
  std::size_t seen = 0;
  for (const auto& file : std::filesystem::directory_iterator(QLM_SOURCE_DIR "/app/core/src")) {
    const auto code = qlm_test::read_text(file.path());
    for (auto at = code.find("L(\""); at != std::string::npos; at = code.find("L(\"", at + 1)) {
      // Skips longer names that merely end in L, such as a call of URL("...").
      if (at > 0 && (std::isalnum(static_cast<unsigned char>(code[at - 1])) || code[at - 1] == '_')) continue;
      // The literal, with the pieces the compiler joins.
      std::string text;
      // Stands on the opening quote, two behind the L. Each round of the loop reads one literal
      // and the white space after it, so L("ab" "cd") yields abcd.
      auto i = at + 2;
      while (i < code.size() && code[i] == '"') {
        for (++i; i < code.size() && code[i] != '"'; ++i) {
          // Drops the backslash and keeps the character behind it, so an escaped quote does not
          // end the literal.
          if (code[i] == '\\') ++i;
          text += code[i];
        }
        ++i;
        while (i < code.size() && std::isspace(static_cast<unsigned char>(code[i]))) ++i;
      }
      // Only a call whose whole argument is literal text can be looked up; one that goes on with
      // an operator or a second argument is passed over.
      if (i >= code.size() || code[i] != ')') continue;
      ++seen;
      EXPECT_TRUE(keys.contains(text)) << file.path().filename() << ": " << text;
    }
  }
  EXPECT_GT(seen, 50u);
}

TEST(AppTexts, TellingRowsByteForByte) {
  const std::vector<std::pair<std::string, std::array<std::string, 5>>> telling = {
      {"Anlagen", {"Sites", "Installaties", "Installations", "Impianti", "Instalaciones"}},
      {"Anzeige", {"View", "Weergave", "Affichage", "Vista", "Vista"}},
      {"nutzbar", {"usable", "bruikbaar", "utilisable", "utilizzabile", "utilizable"}},
      {"PV", {"PV", "PV", "PV", "FV", "FV"}},
      {"Haus", {"House", "Huis", "Maison", "Casa", "Casa"}},
      {"Netz", {"Grid", "Net", "Réseau", "Rete", "Red"}},
      {"Bezug", {"import", "afname", "soutirage", "prelievo", "consumo"}},
      {"Einspeisung", {"export", "teruglevering", "injection", "immissione", "vertido"}},
      {"Speicher", {"Battery", "Batterij", "Batterie", "Batteria", "Batería"}},
      {"entlädt", {"discharging", "ontlaadt", "décharge", "scarica", "descargando"}},
      {"lädt", {"charging", "laadt", "charge", "carica", "cargando"}},
      {"Wallbox", {"Wallbox", "Laadpaal", "Borne", "Wallbox", "Wallbox"}},
      {"Auto", {"Car", "Auto", "Voiture", "Auto", "Coche"}},
      {"Fahrplan", {"Schedule", "Planning", "Planning", "Programma", "Programa"}},
      {"Dieser Mac", {"This Mac", "Deze Mac", "Ce Mac", "Questo Mac", "Este Mac"}},
      {"Energiesteuerung beenden?",
       {"Stop energy control?", "Energiesturing stoppen?", "Arrêter la gestion de l’énergie ?",
        "Fermare la gestione energetica?", "¿Detener el control energético?"}},
      {"Als Dienst weiterlaufen lassen",
       {"Keep running as a service", "Als dienst laten doordraaien", "Laisser tourner en service",
        "Lascia in esecuzione come servizio", "Mantener como servicio"}},
      {"Trotzdem beenden",
       {"Quit anyway", "Toch afsluiten", "Quitter quand même", "Chiudi comunque", "Cerrar de todos modos"}},
      {"Abbrechen", {"Cancel", "Annuleren", "Annuler", "Annulla", "Cancelar"}},
      {"%@ öffnen", {"Open %@", "%@ openen", "Ouvrir %@", "Apri %@", "Abrir %@"}},
      {"„%@“ aus der Liste entfernen",
       {"Remove “%@” from the list", "„%@” uit de lijst verwijderen", "Retirer « %@ » de la liste",
        "Rimuovi «%@» dall’elenco", "Quitar «%@» de la lista"}},
      {"Box läuft als Dienst · Port",
       {"Box runs as a service · port", "Box draait als dienst · poort", "Box en service · port",
        "Box come servizio · porta", "Box como servicio · puerto"}},
      {"KNX Quillmere beenden",
       {"Quit KNX Quillmere", "KNX Quillmere afsluiten", "Quitter KNX Quillmere", "Esci da KNX Quillmere",
        "Salir de KNX Quillmere"}},
  };
  // Same order as the translations in each row above, as index i picks both.
  const std::array<const char*, 5> langs{"en", "nl", "fr", "it", "es"};
  for (const auto& [de, tr] : telling) {
    for (std::size_t i = 0; i < 5; ++i) {
      set_app_lang(langs[i]);
      EXPECT_EQ(L(de), tr[i]) << de << " " << langs[i];
    }
    // For German L returns the key itself; this also leaves German set for the tests that follow.
    set_app_lang("de");
    EXPECT_EQ(L(de), de);
  }
}

// A missing row must give back the German text in each of the six languages, so a forgotten
// translation still shows something readable instead of an empty line.
TEST(AppTexts, TextWithoutRowStaysGerman) {
  for (const char* lang : {"de", "en", "nl", "fr", "it", "es"}) {
    set_app_lang(lang);
    EXPECT_EQ(L("Gibt es nicht"), "Gibt es nicht");
  }
  set_app_lang("en");
  // The lookup comes first and the name is filled in afterwards, because the row is keyed by the
  // text with its placeholder, not by "Keller nicht erreichbar".
  EXPECT_EQ(fill(L("%@ nicht erreichbar"), "Keller"), "Keller not reachable");
  set_app_lang("de");
}

}  // namespace
}  // namespace qlm_app
