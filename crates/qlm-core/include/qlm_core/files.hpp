#pragma once
// Files written whole: a reader of the target sees either the old content or the new one,
// never a half-written file, also after a power cut.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qlm_core {

// Why a file could not be read: `missing` when there is nothing at the path.
struct ReadFailure {
  bool missing = false;
  std::string reason;  // German, with the system's text where there is one
};

// Reads a regular file whole, at most `max_bytes`. Anything else at the path (a folder, a
// FIFO, a device such as /dev/zero, a socket, a symbolic link) is refused without waiting on it
// or reading what a link names, and so is a longer file. The one reader of data-folder files.
std::expected<std::string, ReadFailure> read_file_whole(const std::filesystem::path& path, std::size_t max_bytes);

// Mode for ordinary data files and for secrets (logins, tokens, keys).
inline constexpr unsigned kFileMode = 0644;
inline constexpr unsigned kSecretMode = 0600;

// Writes `bytes` to `path` whole: into the sibling `path` + ".tmp" (created afresh with
// `mode`, so a secret is never readable by others, not even for a moment), fsync, atomic
// rename over `path`, fsync of the folder. On failure the old `path` is untouched and the
// German message names the file and the system's reason.
//   if (auto r = qlm_core::write_file_whole(dir / "auth.json", text, qlm_core::kSecretMode); !r)
//     return std::unexpected(r.error());
std::expected<void, std::string> write_file_whole(const std::filesystem::path& path, std::string_view bytes,
                                                  unsigned mode = kFileMode);

// The two halves of write_file_whole, for callers that do work between them (the
// configuration keeps a backup of the old file before it is replaced).
// write_tmp_sibling writes and syncs `path` + ".tmp"; commit_tmp_sibling renames it over
// `path` and syncs the folder.
std::filesystem::path tmp_sibling(const std::filesystem::path& path);
std::expected<void, std::string> write_tmp_sibling(const std::filesystem::path& path, std::string_view bytes,
                                                   unsigned mode = kFileMode);
std::expected<void, std::string> commit_tmp_sibling(const std::filesystem::path& path);

}  // namespace qlm_core
