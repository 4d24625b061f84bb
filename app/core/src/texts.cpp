/*
 * Picks the app's language and supplies its wording, with the German text itself serving as the
 * lookup key. Locale names from the environment are stripped to forms such as "de_CH", and the
 * first of a preference list is reduced to one app language. That choice lives in one process-wide
 * string, which stays "de" until it is set. Each lookup reads the string anew, finds the row for
 * the German key and takes the column for the language, falling back to the key. Placeholders are
 * filled afterwards, in the translated text.
 */
#include "qlm_app/texts.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>

#include "qlm_core/env.hpp"

namespace qlm_app {

namespace {

// Holds the one language string that appLang() and set_app_lang() share. It hands out a reference,
// so a write is also seen by whoever kept an earlier reference. There is no lock, so a change must
// not run at the same time as a lookup on another thread.
std::string& lang_storage() {
  // As a static inside the function, the string is created on the first call, so code that runs
  // during static initialisation elsewhere can already ask for it. The starting value "de" makes
  // L() hand its argument back unchanged.
  static std::string lang = "de";
  return lang;
}

// "de_CH.UTF-8@euro" -> "de_CH"; "C" and "POSIX" -> "".
std::string bare_locale(std::string s) {
  // Both cuts keep only what stands before the mark, so the shorter result wins whichever mark
  // comes first: "ca_ES@valencia" becomes "ca_ES", and "fr_FR.UTF-8" becomes "fr_FR". A name with
  // neither mark passes through whole.
  if (auto at = s.find('@'); at != std::string::npos) s.resize(at);
  if (auto dot = s.find('.'); dot != std::string::npos) s.resize(dot);
  // This test has to follow the cuts, because "C.UTF-8" only turns into "C" once its codeset is
  // gone. The match is exact and case-sensitive. An empty result means that no language was named,
  // and the caller leaves it out of its list.
  if (s == "C" || s == "POSIX") return "";
  return s;
}

}  // namespace

// Returns the wanted locale names, best first, or an empty list when the environment names none.
// LANGUAGE may give several; otherwise at most one comes from LC_ALL, LC_MESSAGES and LANG.
// Territories are kept, and shortening to two letters is left to app_lang_for(). Repeats are not
// removed.
std::vector<std::string> preferred_languages_from_env() {
  std::vector<std::string> out;
  // LANGUAGE is asked first and on its own, so it decides even when LC_ALL is "C". If it is unset,
  // empty or holds nothing usable, such as ":", the locale variables below are asked.
  if (auto language = qlm_core::env_var("LANGUAGE"); language && !language->empty()) {
    std::size_t start = 0;
    // The limit is <= and not <, so a start equal to the size still yields one last, empty piece,
    // which is dropped below. The loop ends because the final piece sets end to the size and start
    // to size + 1. For "de_CH:en" the size is 8: start goes 0, 6, 9, and the pieces are "de_CH"
    // and "en".
    while (start <= language->size()) {
      auto end = language->find(':', start);
      // Without a further colon the piece runs to the end of the string. Replacing npos matters
      // for the step below too, since npos + 1 wraps round to 0 and the loop would start over
      // without end.
      if (end == std::string::npos) end = language->size();
      // Empty pieces, as in "de::en" or after a trailing colon, and pieces naming "C" or "POSIX"
      // come back empty and are skipped, so no entry of the list is empty.
      if (auto one = bare_locale(language->substr(start, end - start)); !one.empty()) out.push_back(one);
      start = end + 1;
    }
    if (!out.empty()) return out;
  }
  // The order is the POSIX precedence for messages: LC_ALL overrides LC_MESSAGES, which overrides
  // LANG. The first one with a value speaks for the rest.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto v = qlm_core::env_var(name);
    if (!v || v->empty()) continue;
    if (auto one = bare_locale(*v); !one.empty()) out.push_back(one);
    // Leaving here, outside the test above, means that a variable which is set but names no
    // language still ends the search. With LC_ALL=C and LANG=de_DE.UTF-8 the list stays empty.
    break;
  }
  return out;
}

// Reduces the preference list to one code without territory, so "de_CH" and "de_AT" both give
// "de". Only the first entry counts: if kAppLanguages lacks "pl", the list {"pl_PL", "fr_FR"}
// gives "en", and the French entry is not tried.
std::string app_lang_for(const std::vector<std::string>& preferred) {
  // No preference at all is treated as German, whereas a preference the app cannot serve becomes
  // English on the next line. substr(0, 2) accepts shorter strings, so a one-letter entry is no
  // error. The comparison is case-sensitive, so an entry has to begin in lower case to match.
  const std::string first = preferred.empty() ? "de" : preferred.front().substr(0, 2);
  return std::ranges::find(kAppLanguages, first) != kAppLanguages.end() ? first : "en";
}

const std::string& appLang() { return lang_storage(); }
// Takes effect with the next L() call, while texts already fetched keep their old language and
// have to be fetched again. The value is stored unchecked; app_lang_for() is the place where an
// unsupported code is turned into "en".
void set_app_lang(std::string lang) { lang_storage() = std::move(lang); }

// The table is keyed by the German text, followed by its translations in the fixed order English,
// Dutch, French, Italian, Spanish. L() turns a language's position in kAppLanguages into a column,
// so both orders must be changed together, and a further language needs a new column in each row
// as well as a wider bound in L(). Changing a German wording here without changing the call that
// passes it makes that call show German in each language.
const std::vector<TrRow>& TR() {
  // Built once on the first call and kept unchanged until the program ends. The index in L()
  // stores pointers to these rows, so the vector must neither grow nor be rebuilt later. Each "%@"
  // in a key has to reappear in its five translations, and where there are two, as with port and
  // PID, in the same order, since fill() replaces them by position. A German word has one row and
  // so one meaning: "Auto" is the car here, and a second sense would need a different key.
  static const std::vector<TrRow> rows = {
      {"nutzbar", {"usable", "bruikbaar", "utilisable", "utilizzabile", "utilizable"}},
      {"Anzeige", {"View", "Weergave", "Affichage", "Vista", "Vista"}},
      {"Anlagen", {"Sites", "Installaties", "Installations", "Impianti", "Instalaciones"}},
      {"Dienst ausschalten?",
       {"Turn off the service?", "Dienst uitschakelen?", "Désactiver le service ?", "Disattivare il servizio?",
        "¿Desactivar el servicio?"}},
      {"Die Box läuft dann wieder nur, solange die App geöffnet ist. Wird die App beendet, stoppt die "
       "Energiesteuerung.",
       {"The box will then run only while the app is open. When the app is quit, energy control stops.",
        "De box draait dan weer alleen zolang de app geopend is. Wordt de app afgesloten, dan stopt de "
        "energiesturing.",
        "La box ne tournera alors que tant que l’app est ouverte. Si l’app est quittée, la gestion de l’énergie "
        "s’arrête.",
        "La box funzionerà di nuovo solo finché l’app è aperta. Se l’app viene chiusa, la gestione energetica si "
        "ferma.",
        "La box solo funcionará mientras la app esté abierta. Si se cierra la app, el control energético se "
        "detiene."}},
      {"Ausschalten", {"Turn off", "Uitschakelen", "Désactiver", "Disattiva", "Desactivar"}},
      {"Abbrechen", {"Cancel", "Annuleren", "Annuler", "Annulla", "Cancelar"}},
      {"Dienst nicht eingerichtet",
       {"Service not set up", "Dienst niet ingesteld", "Service non configuré", "Servizio non configurato",
        "Servicio no configurado"}},
      {"Bitte in den Systemeinstellungen erlauben",
       {"Please allow it in System Settings", "Sta dit toe in Systeeminstellingen",
        "Veuillez l’autoriser dans Réglages Système", "Consentilo nelle Impostazioni di Sistema",
        "Permítelo en Ajustes del Sistema"}},
      {"Systemeinstellungen → Allgemein → Anmeldeobjekte und Erweiterungen → bei „KNX Quillmere“ den Schalter „Im "
       "Hintergrund erlauben“ einschalten. Danach startet die Box als Dienst.",
       {"System Settings → General → Login Items & Extensions → turn on “Allow in the Background” for “KNX "
        "Quillmere”. The box then starts as a service.",
        "Systeeminstellingen → Algemeen → Inlogonderdelen en extensies → zet bij „KNX Quillmere” de schakelaar "
        "„Sta toe op achtergrond” aan. Daarna start de box als dienst.",
        "Réglages Système → Général → Ouverture et extensions → activez « Autoriser en arrière-plan » pour « KNX "
        "Quillmere ». La box démarre ensuite en service.",
        "Impostazioni di Sistema → Generali → Elementi di login ed estensioni → attiva «Consenti in background» "
        "per «KNX Quillmere». La box si avvierà poi come servizio.",
        "Ajustes del Sistema → General → Ítems de inicio y extensiones → activa «Permitir en segundo plano» para "
        "«KNX Quillmere». Después la box se inicia como servicio."}},
      {"Systemeinstellungen öffnen",
       {"Open System Settings", "Systeeminstellingen openen", "Ouvrir Réglages Système",
        "Apri Impostazioni di Sistema", "Abrir Ajustes del Sistema"}},
      {"Später", {"Later", "Later", "Plus tard", "Più tardi", "Más tarde"}},
      {"Energiesteuerung beenden?",
       {"Stop energy control?", "Energiesturing stoppen?", "Arrêter la gestion de l’énergie ?",
        "Fermare la gestione energetica?", "¿Detener el control energético?"}},
      {"Wird KNX Quillmere beendet, steuert die Box nichts mehr (Speicher, Wallbox, KNX), bis die App wieder läuft. "
       "Als Dienst läuft die Box auch ohne geöffnete App weiter.",
       {"If KNX Quillmere is quit, the box controls nothing (battery, wallbox, KNX) until the app runs again. As a "
        "service, the box keeps running even without the app open.",
        "Wordt KNX Quillmere afgesloten, dan stuurt de box niets meer aan (batterij, laadpaal, KNX) tot de app weer "
        "draait. Als dienst blijft de box ook zonder geopende app doordraaien.",
        "Si KNX Quillmere est quitté, la box ne pilote plus rien (batterie, borne, KNX) jusqu’à ce que l’app tourne "
        "à nouveau. En service, la box continue de tourner même sans l’app ouverte.",
        "Se KNX Quillmere viene chiuso, la box non controlla più nulla (batteria, wallbox, KNX) finché l’app non "
        "torna in esecuzione. Come servizio la box continua a funzionare anche senza l’app aperta.",
        "Si se cierra KNX Quillmere, la box deja de controlar (batería, wallbox, KNX) hasta que la app vuelva a "
        "ejecutarse. Como servicio, la box sigue funcionando aunque la app no esté abierta."}},
      {"Als Dienst weiterlaufen lassen",
       {"Keep running as a service", "Als dienst laten doordraaien", "Laisser tourner en service",
        "Lascia in esecuzione come servizio", "Mantener como servicio"}},
      {"Trotzdem beenden",
       {"Quit anyway", "Toch afsluiten", "Quitter quand même", "Chiudi comunque", "Cerrar de todos modos"}},
      {"Box hinzufügen", {"Add box", "Box toevoegen", "Ajouter une box", "Aggiungi box", "Añadir box"}},
      {"Keine weitere Box im Netzwerk gefunden. IP-Adresse der Box eingeben (der Port wird gesucht):",
       {"No other box found on the network. Enter the box’s IP address (the port is searched for):",
        "Geen andere box in het netwerk gevonden. Voer het IP-adres van de box in (de poort wordt gezocht):",
        "Aucune autre box trouvée sur le réseau. Saisissez l’adresse IP de la box (le port est recherché) :",
        "Nessun’altra box trovata in rete. Inserisci l’indirizzo IP della box (la porta viene cercata):",
        "No se encontró ninguna otra box en la red. Introduce la dirección IP de la box (se busca el puerto):"}},
      {"Gefundene Box wählen oder IP-Adresse eingeben (der Port wird gesucht):",
       {"Choose a box found or enter an IP address (the port is searched for):",
        "Kies een gevonden box of voer een IP-adres in (de poort wordt gezocht):",
        "Choisissez une box trouvée ou saisissez une adresse IP (le port est recherché) :",
        "Scegli una box trovata o inserisci un indirizzo IP (la porta viene cercata):",
        "Elige una box encontrada o introduce una dirección IP (se busca el puerto):"}},
      {"Eine Anlage, die Sie von diesem Mac aus ansehen und einstellen.",
       {"A site that you view and set up from this Mac.", "Een installatie die u vanaf deze Mac bekijkt en instelt.",
        "Une installation que vous consultez et réglez depuis ce Mac.",
        "Un impianto che visualizzi e configuri da questo Mac.",
        "Una instalación que ves y configuras desde este Mac."}},
      {"Im Netzwerk gefunden",
       {"Found on the network", "In het netwerk gevonden", "Trouvées sur le réseau", "Trovate in rete",
        "Encontradas en la red"}},
      {"Keine weitere Box gefunden. Über VPN oder in einem anderen Netz: IP-Adresse unten eingeben.",
       {"No other box found. Over VPN or on another network: enter the IP address below.",
        "Geen andere box gevonden. Via VPN of in een ander netwerk: voer hieronder het IP-adres in.",
        "Aucune autre box trouvée. Par VPN ou sur un autre réseau : saisissez l’adresse IP ci-dessous.",
        "Nessun’altra box trovata. Via VPN o in un’altra rete: inserisci l’indirizzo IP qui sotto.",
        "No se encontró ninguna otra box. Por VPN o en otra red: introduce la dirección IP abajo."}},
      {"IP-Adresse", {"IP address", "IP-adres", "Adresse IP", "Indirizzo IP", "Dirección IP"}},
      {"Verbinden", {"Connect", "Verbinden", "Connecter", "Connetti", "Conectar"}},
      {"Suche die Box und ihren Port …",
       {"Looking for the box and its port …", "Box en poort worden gezocht …", "Recherche de la box et de son port …",
        "Ricerca della box e della sua porta …", "Buscando la box y su puerto …"}},
      {"Den Port sucht die App selbst.",
       {"The app finds the port itself.", "De app zoekt de poort zelf.", "L’app trouve le port elle-même.",
        "L’app trova la porta da sola.", "La app busca el puerto por sí misma."}},
      {"Bitte eine IP-Adresse eingeben, z. B. 192.168.1.20.",
       {"Please enter an IP address, e.g. 192.168.1.20.", "Voer een IP-adres in, bijv. 192.168.1.20.",
        "Veuillez saisir une adresse IP, p. ex. 192.168.1.20.", "Inserisci un indirizzo IP, ad es. 192.168.1.20.",
        "Introduce una dirección IP, p. ej. 192.168.1.20."}},
      {"Unter %@ antwortet keine KNX-Quillmere-Box. Läuft die Box, und ist der Rechner im selben Netz (oder per VPN "
       "verbunden)?",
       {"No KNX Quillmere box answers at %@. Is the box running, and is this computer on the same network (or "
        "connected by VPN)?",
        "Op %@ antwoordt geen KNX-Quillmere-box. Draait de box, en zit de computer in hetzelfde netwerk (of via VPN "
        "verbonden)?",
        "Aucune box KNX Quillmere ne répond à %@. La box tourne-t-elle, et l’ordinateur est-il sur le même réseau "
        "(ou connecté par VPN) ?",
        "Nessuna box KNX Quillmere risponde a %@. La box è in funzione e il computer è nella stessa rete (o "
        "connesso via VPN)?",
        "Ninguna box KNX Quillmere responde en %@. ¿Está funcionando la box y está el ordenador en la misma red (o "
        "conectado por VPN)?"}},
      {"– IP-Adresse eingeben –",
       {"– Enter IP address –", "– IP-adres invoeren –", "– Saisir l’adresse IP –", "– Inserisci indirizzo IP –",
        "– Introducir dirección IP –"}},
      {"Adresse der Box, z. B. 192.168.1.20 oder quillmere.fritz.box:8790",
       {"Box address, e.g. 192.168.1.20 or quillmere.home.arpa:8790",
        "Adres van de box, bijv. 192.168.1.20 of quillmere.thuis:8790",
        "Adresse de la box, p. ex. 192.168.1.20 ou quillmere.maison:8790",
        "Indirizzo della box, ad es. 192.168.1.20 o quillmere.casa:8790",
        "Dirección de la box, p. ej. 192.168.1.20 o quillmere.hogar:8790"}},
      {"Hinzufügen", {"Add", "Toevoegen", "Ajouter", "Aggiungi", "Añadir"}},
      {"Keine Box erreichbar",
       {"No box reachable", "Geen box bereikbaar", "Aucune box joignable", "Nessuna box raggiungibile",
        "Ninguna box accesible"}},
      {"Unter %@ antwortet keine KNX-Quillmere-Box.",
       {"No KNX Quillmere box answers at %@.", "Op %@ antwoordt geen KNX-Quillmere-box.",
        "Aucune box KNX Quillmere ne répond à %@.", "Nessuna box KNX Quillmere risponde a %@.",
        "Ninguna box KNX Quillmere responde en %@."}},
      {"Box auf diesem Mac beenden?",
       {"Stop the box on this Mac?", "Box op deze Mac stoppen?", "Arrêter la box sur ce Mac ?",
        "Fermare la box su questo Mac?", "¿Detener la box en este Mac?"}},
      {"Die App wird reine Fernbedienung. Die Box auf diesem Mac steuert dann nichts mehr (Speicher, Wallbox, KNX). "
       "Einstellungen und Verlauf bleiben erhalten.",
       {"The app becomes a remote control only. The box on this Mac then controls nothing (battery, wallbox, KNX). "
        "Settings and history are kept.",
        "De app wordt alleen nog een afstandsbediening. De box op deze Mac stuurt dan niets meer aan (batterij, "
        "laadpaal, KNX). Instellingen en historie blijven bewaard.",
        "L’app devient une simple télécommande. La box de ce Mac ne pilote alors plus rien (batterie, borne, KNX). "
        "Les réglages et l’historique sont conservés.",
        "L’app diventa solo un telecomando. La box su questo Mac non controlla più nulla (batteria, wallbox, KNX). "
        "Impostazioni e cronologia restano conservate.",
        "La app pasa a ser solo un mando a distancia. La box de este Mac deja de controlar (batería, wallbox, KNX). "
        "Los ajustes y el historial se conservan."}},
      {"Beenden", {"Stop", "Stoppen", "Arrêter", "Ferma", "Detener"}},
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
      {"%@ öffnen", {"Open %@", "%@ openen", "Ouvrir %@", "Apri %@", "Abrir %@"}},
      {"Im Browser öffnen",
       {"Open in browser", "In browser openen", "Ouvrir dans le navigateur", "Apri nel browser",
        "Abrir en el navegador"}},
      {"Box hinzufügen …",
       {"Add box …", "Box toevoegen …", "Ajouter une box …", "Aggiungi box …", "Añadir box …"}},
      {"„%@“ aus der Liste entfernen",
       {"Remove “%@” from the list", "„%@” uit de lijst verwijderen", "Retirer « %@ » de la liste",
        "Rimuovi «%@» dall’elenco", "Quitar «%@» de la lista"}},
      {"Box auf diesem Mac betreiben",
       {"Run a box on this Mac", "Box op deze Mac laten draaien", "Faire tourner une box sur ce Mac",
        "Esegui una box su questo Mac", "Ejecutar una box en este Mac"}},
      {"Als Dienst betreiben (läuft auch ohne geöffnete App)",
       {"Run as a service (runs even without the app open)", "Als dienst laten draaien (draait ook zonder geopende app)",
        "Faire tourner en service (tourne même sans l’app ouverte)",
        "Esegui come servizio (funziona anche senza l’app aperta)",
        "Ejecutar como servicio (funciona aunque la app no esté abierta)"}},
      {"Beim Anmelden starten",
       {"Start at login", "Starten bij inloggen", "Démarrer à l’ouverture de session", "Avvia al login",
        "Iniciar al iniciar sesión"}},
      {"Beim Start Fenster öffnen",
       {"Open window at start", "Venster openen bij start", "Ouvrir la fenêtre au démarrage",
        "Apri la finestra all’avvio", "Abrir la ventana al iniciar"}},
      {"Protokoll der Box zeigen",
       {"Show the box’s log", "Logboek van de box tonen", "Afficher le journal de la box",
        "Mostra il registro della box", "Mostrar el registro de la box"}},
      {"Nur Fernbedienung, keine eigene Box",
       {"Remote control only, no box of its own", "Alleen afstandsbediening, geen eigen box",
        "Télécommande seulement, pas de box propre", "Solo telecomando, nessuna box propria",
        "Solo mando a distancia, sin box propia"}},
      {"KNX Quillmere beenden",
       {"Quit KNX Quillmere", "KNX Quillmere afsluiten", "Quitter KNX Quillmere", "Esci da KNX Quillmere",
        "Salir de KNX Quillmere"}},
      {"Autostart nicht geändert",
       {"Start at login not changed", "Automatisch starten niet gewijzigd", "Démarrage automatique non modifié",
        "Avvio automatico non modificato", "Inicio automático no modificado"}},
      {"Alternativ: Systemeinstellungen → Allgemein → Anmeldeobjekte.",
       {"Alternatively: System Settings → General → Login Items.",
        "Alternatief: Systeeminstellingen → Algemeen → Inlogonderdelen.",
        "Sinon : Réglages Système → Général → Ouverture.",
        "In alternativa: Impostazioni di Sistema → Generali → Elementi di login.",
        "Alternativa: Ajustes del Sistema → General → Ítems de inicio."}},
      {"KNX Quillmere ausblenden",
       {"Hide KNX Quillmere", "KNX Quillmere verbergen", "Masquer KNX Quillmere", "Nascondi KNX Quillmere",
        "Ocultar KNX Quillmere"}},
      {"Bearbeiten", {"Edit", "Wijzig", "Édition", "Modifica", "Edición"}},
      {"Ausschneiden", {"Cut", "Knip", "Couper", "Taglia", "Cortar"}},
      {"Kopieren", {"Copy", "Kopieer", "Copier", "Copia", "Copiar"}},
      {"Einsetzen", {"Paste", "Plak", "Coller", "Incolla", "Pegar"}},
      {"Alles auswählen",
       {"Select All", "Selecteer alles", "Tout sélectionner", "Seleziona tutto", "Seleccionar todo"}},
      {"Fenster", {"Window", "Venster", "Fenêtre", "Finestra", "Ventana"}},
      {"Schließen", {"Close", "Sluit", "Fermer", "Chiudi", "Cerrar"}},
      {"Neu laden", {"Reload", "Laad opnieuw", "Recharger", "Ricarica", "Recargar"}},
      {"Dieser Mac", {"This Mac", "Deze Mac", "Ce Mac", "Questo Mac", "Este Mac"}},
      {"Box auf diesem Mac",
       {"Box on this Mac", "Box op deze Mac", "Box sur ce Mac", "Box su questo Mac", "Box en este Mac"}},
      {"(im Netz gefunden)",
       {"(found on the network)", "(in het netwerk gevonden)", "(trouvée sur le réseau)", "(trovata in rete)",
        "(encontrada en la red)"}},
      {"Box wird beendet …",
       {"Box is stopping …", "Box wordt gestopt …", "Arrêt de la box …", "Arresto della box …",
        "Deteniendo la box …"}},
      {"Box startet …",
       {"Box is starting …", "Box start op …", "Démarrage de la box …", "Avvio della box …", "Iniciando la box …"}},
      {"%@ nicht erreichbar",
       {"%@ not reachable", "%@ niet bereikbaar", "%@ injoignable", "%@ non raggiungibile", "%@ no accesible"}},
      {"Box läuft als Dienst · Port",
       {"Box runs as a service · port", "Box draait als dienst · poort", "Box en service · port",
        "Box come servizio · porta", "Box como servicio · puerto"}},
      {"Box läuft in der App · Port",
       {"Box runs in the app · port", "Box draait in de app · poort", "Box dans l’app · port",
        "Box nell’app · porta", "Box en la app · puerto"}},
      {"Box läuft separat (z. B. im Terminal), die App zeigt sie nur an",
       {"Box runs separately (e.g. in Terminal); the app only shows it",
        "Box draait apart (bijv. in Terminal), de app toont hem alleen",
        "La box tourne à part (p. ex. dans le Terminal), l’app ne fait que l’afficher",
        "La box è in esecuzione a parte (ad es. nel Terminale), l’app la mostra soltanto",
        "La box funciona aparte (p. ej. en el Terminal), la app solo la muestra"}},
      {"In der Menüleiste zeigen",
       {"Show in menu bar", "Tonen in menubalk", "Afficher dans la barre des menus", "Mostra nella barra dei menu",
        "Mostrar en la barra de menús"}},
      {"Speicher-Ladestand",
       {"Battery charge", "Batterijlading", "Charge de la batterie", "Carica della batteria",
        "Carga de la batería"}},
      {"Ladestand Auto", {"Car charge", "Lading auto", "Charge de la voiture", "Carica auto", "Carga del coche"}},
      {"PV-Leistung", {"PV power", "PV-vermogen", "Puissance PV", "Potenza FV", "Potencia FV"}},
      {"Hausverbrauch",
       {"House consumption", "Huisverbruik", "Consommation de la maison", "Consumo della casa",
        "Consumo de la casa"}},
      {"Netzleistung", {"Grid power", "Netvermogen", "Puissance réseau", "Potenza di rete", "Potencia de red"}},
      {"Noch keine Antwort – die App versucht es alle 2 Sekunden erneut.",
       {"No answer yet – the app tries again every 2 seconds.",
        "Nog geen antwoord – de app probeert het elke 2 seconden opnieuw.",
        "Pas encore de réponse – l’app réessaie toutes les 2 secondes.",
        "Ancora nessuna risposta – l’app riprova ogni 2 secondi.",
        "Aún no hay respuesta – la app lo vuelve a intentar cada 2 segundos."}},
      {"Dienst nicht ausgeschaltet",
       {"Service not turned off", "Dienst niet uitgeschakeld", "Service non désactivé", "Servizio non disattivato",
        "Servicio no desactivado"}},
      {"Die Box läuft weiter als Dienst auf Port %@ (PID %@).",
       {"The box keeps running as a service on port %@ (PID %@).",
        "De box blijft als dienst draaien op poort %@ (PID %@).",
        "La box continue de tourner en service sur le port %@ (PID %@).",
        "La box continua a funzionare come servizio sulla porta %@ (PID %@).",
        "La box sigue funcionando como servicio en el puerto %@ (PID %@)."}},
      {"Auf Port %@ antwortet keine Box mehr, die App startet die Box selbst.",
       {"No box answers on port %@ any more; the app starts the box itself.",
        "Op poort %@ antwoordt geen box meer; de app start de box zelf.",
        "Plus aucune box ne répond sur le port %@ ; l’app démarre la box elle-même.",
        "Nessuna box risponde più sulla porta %@; l’app avvia la box da sé.",
        "Ninguna box responde ya en el puerto %@; la app inicia la box por sí misma."}},
      {"Dienst nicht bestätigt",
       {"Service not confirmed", "Dienst niet bevestigd", "Service non confirmé", "Servizio non confermato",
        "Servicio no confirmado"}},
      {"Auf Port %@ antwortet eine Box (PID %@), die App startet keine eigene.",
       {"A box answers on port %@ (PID %@); the app starts none of its own.",
        "Op poort %@ antwoordt een box (PID %@); de app start geen eigen box.",
        "Une box répond sur le port %@ (PID %@) ; l’app n’en démarre pas d’autre.",
        "Sulla porta %@ risponde una box (PID %@); l’app non ne avvia una propria.",
        "En el puerto %@ responde una box (PID %@); la app no inicia ninguna propia."}},
      {"Box nicht gestartet",
       {"Box not started", "Box niet gestart", "Box non démarrée", "Box non avviata", "Box no iniciada"}},
      {"Ursache anzeigen …",
       {"Show the cause …", "Oorzaak tonen …", "Afficher la cause …", "Mostra la causa …", "Mostrar la causa …"}},
      {"Box läuft nicht · Port",
       {"Box not running · port", "Box draait niet · poort", "Box arrêtée · port", "Box non in esecuzione · porta",
        "Box detenida · puerto"}},
      // Shown in place of "Box startet …" once the box on this Mac was given up after five failed
      // restarts, so that the user learns that energy control is off.
      {"Box angehalten – nach fünf Abbrüchen nicht mehr neu gestartet",
       {"Box stopped – not restarted again after five failures",
        "Box gestopt – na vijf storingen niet meer opnieuw gestart",
        "Box arrêtée – plus redémarrée après cinq échecs", "Box fermata – non più riavviata dopo cinque interruzioni",
        "Box detenida – no se reinicia más tras cinco fallos"}},
  };
  return rows;
}

// Translates a German text into the app's current language. A missing row is no error: the German
// text comes back, so a forgotten translation shows up as German wording and not as an empty
// label. The key has to match byte for byte, including "…", "–" and the typographic quotes.
// Placeholders come back as they are, for fill() to replace. The result is a copy that the caller
// owns.
std::string L(std::string_view german) {
  const auto& lang = appLang();
  // German needs no lookup, as the key is the text. This also means that a text without a row goes
  // unnoticed until another language is chosen.
  if (lang == "de") return std::string(german);
  // Built on the first call in a language other than German and then reused. It maps to whole rows
  // and not to finished texts, so a later set_app_lang() needs no rebuild. A local static is
  // initialised once even if several threads arrive together.
  static const auto index = [] {
    std::map<std::string_view, const TrRow*, std::less<>> m;
    // The pointer refers into the static table, which outlives this map. emplace() leaves an
    // existing key alone, so if a German text appears twice, the first row wins and the second is
    // without effect.
    for (const auto& row : TR()) m.emplace(row.de, &row);
    return m;
  }();
  auto it = index.find(german);
  // Reached for a text with no row, among them a key that was already filled. A text must be
  // translated before its values go in, since "%@ öffnen" is in the table and "Haus öffnen" is
  // not.
  if (it == index.end()) return std::string(german);
  const auto pos = std::ranges::find(kAppLanguages, lang) - kAppLanguages.begin();
  // Only positions 1 to 5 have a column, so this keeps the index below within 0 to 4. A language
  // that was not found has the length of the list as its position.
  if (pos < 1 || pos > 5) return std::string(german);
  // The shift by one exists because German is the key and has no column. At position 3 tr[2] is
  // read, which for "Netz" is "Réseau"; at position 1 tr[0] gives "Grid".
  return std::string(it->second->tr[static_cast<std::size_t>(pos - 1)]);
}

// Puts a value in the place of the first "%@" and leaves the rest alone, so a text with two
// placeholders takes two calls, in reading order: for "Port %@ (PID %@)" filling in 8790 and then
// 412 gives "Port 8790 (PID 412)". A value that itself contains "%@" would swallow the next call's
// value, so it belongs in the last call.
std::string fill(std::string text, std::string_view value) {
  // The 2 is the length of "%@". A text without the mark comes back unchanged and the value is
  // dropped without notice. The value goes in as it is; where the text becomes HTML, as in
  // waitingPage(), it must be escaped beforehand.
  if (auto at = text.find("%@"); at != std::string::npos) text.replace(at, 2, value);
  return text;
}

}  // namespace qlm_app
