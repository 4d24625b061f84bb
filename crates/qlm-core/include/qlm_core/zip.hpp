#pragma once
// Reading ZIP archives held in memory (car data packages, backups, updates, forecast files),
// on libzip. The archive's bytes stay with the caller and must outlive the reader.
//
//   auto zip = qlm_core::zip::Reader::open(bytes);
//   if (!zip) return std::unexpected("Archiv unlesbar: " + zip.error());
//   for (const auto& e : zip->entries())
//     if (e.name == "sicherung.json") auto text = zip->read(e, 1 << 20);
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qlm_core::zip {

// One entry as the central directory records it.
struct Entry {
  std::uint64_t index = 0;
  std::string name;        // the stored name, bytes as written in the archive
  std::uint64_t size = 0;  // recorded uncompressed size; the contents may differ from it
  // The Unix mode (file type and permission bits) when the archive was made on a Unix system
  // and records one.
  std::optional<std::uint32_t> unix_mode;
};

struct ReadError {
  // true: the entry cannot be opened at all (encrypted, unknown compression method ...);
  // false: it opened, but reading or inflating failed on the way.
  bool cannot_open = false;
  std::string message;  // libzip's reason
};

struct Contents {
  std::string bytes;  // at most the limit
  bool cut = false;   // the entry held more than the limit
};

class Reader {
 public:
  // The archive's reason when the bytes are no readable archive.
  static std::expected<Reader, std::string> open(std::string_view bytes);

  // Every entry, in the order of the central directory.
  const std::vector<Entry>& entries() const { return entries_; }

  // Whether an entry opens for reading (it does not when it is encrypted or uses a
  // compression method libzip lacks); nothing when it does.
  std::optional<ReadError> open_error(const Entry& entry) const;

  // The decompressed contents of an entry, at most `limit` bytes of them.
  std::expected<Contents, ReadError> read(const Entry& entry, std::size_t limit) const;

 private:
  struct Archive;
  std::shared_ptr<Archive> archive_;
  std::vector<Entry> entries_;
};

}  // namespace qlm_core::zip
