#pragma once
// The cars' portal passwords, kept apart from the car records in "fahrzeug-zugang.json"
// (mode 0600), each value encrypted (AES-256-GCM) under a key of its own file
// "fahrzeug-zugang.key" (mode 0600, made at the first encrypted write). The car id is bound to
// its value, so a value copied to another car does not decrypt. A password never reaches a log
// line, an error text or a reply.
//
// A read-change-write holds the password lock throughout; the car store's lock is never taken
// while it is held:
//   auto lock = vehicle::lock_secrets();
//   auto pw = vehicle::secrets();
//   pw[id] = password;
//   if (auto r = vehicle::save_secrets(pw); !r) return std::unexpected("Kennwort nicht gespeichert: " + r.error());
#include <expected>
#include <map>
#include <mutex>
#include <string>

namespace qlm_box::vehicle {

inline constexpr const char* kSecretsFile = "fahrzeug-zugang.json";
// Never goes into a backup: another box's key would make the kept passwords unreadable.
inline constexpr const char* kSecretsKeyFile = "fahrzeug-zugang.key";

// Car id → password.
using Secrets = std::map<std::string, std::string>;

// The password lock, for a read-change-write. secrets() and save_secrets() take it too.
std::unique_lock<std::recursive_mutex> lock_secrets();

// The passwords as the file holds them now; never fails. A missing file gives none; a file that
// does not read is set aside ("fahrzeug-zugang.json.unlesbar-<ms>") and gives none; a value
// that does not decrypt is no password (a warning names the car). Plain values, as earlier
// versions wrote them, are read and the file is rewritten encrypted at once.
Secrets secrets();

// Writes every password encrypted; the error (no password in it) leaves the old file.
std::expected<void, std::string> save_secrets(const Secrets& passwords);

}  // namespace qlm_box::vehicle
