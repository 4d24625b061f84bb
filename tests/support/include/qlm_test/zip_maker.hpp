#pragma once
// ZIP archives made in memory by libzip, for tests of the readers.
#include <string>
#include <utility>
#include <vector>

namespace qlm_test {

struct ZipFile {
  ZipFile(std::string name, std::string bytes, bool deflate = true, std::string password = "")
      : name(std::move(name)), bytes(std::move(bytes)), deflate(deflate), password(std::move(password)) {}
  std::string name;
  std::string bytes;
  bool deflate;          // else stored
  std::string password;  // not empty: the entry is AES-256 encrypted with it
};

// The archive's bytes, entries in the given order.
std::string make_zip(const std::vector<ZipFile>& files);

}  // namespace qlm_test
