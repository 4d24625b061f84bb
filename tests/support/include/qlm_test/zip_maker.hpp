#pragma once
// ZIP archives made in memory by libzip, for tests of the readers.
#include <string>
#include <utility>
#include <vector>

namespace qlm_test {

struct ZipFile {
  ZipFile(std::string name, std::string bytes, bool deflate = true, std::string password = "", unsigned mode = 0)
      : name(std::move(name)), bytes(std::move(bytes)), deflate(deflate), password(std::move(password)), mode(mode) {}
  std::string name;
  std::string bytes;
  bool deflate;          // else stored
  std::string password;  // not empty: the entry is AES-256 encrypted with it
  unsigned mode;         // not 0: the Unix mode recorded for it (S_IFREG | 0755, S_IFLNK | 0777 ...)
};
// A name ending in "/" is a folder entry (its bytes are not used).

// The archive's bytes, entries in the given order.
std::string make_zip(const std::vector<ZipFile>& files);

}  // namespace qlm_test
