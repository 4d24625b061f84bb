/*
 * Opens a zip archive held in memory through libzip, lists its entries and reads single ones up to
 * a limit. open fills the entry list once; read and open_error go back to the open archive by the
 * index kept in an entry, so an entry belongs to the reader that listed it. Failures come back as
 * text, with a flag in ReadError that is true when the entry could not be opened and false when
 * reading broke off.
 */
#include "qlm_core/zip.hpp"

#include <algorithm>

#include <zip.h>

namespace qlm_core::zip {

// Held through a shared_ptr, so copies of a Reader use one handle; zip_discard closes it without
// writing.
struct Reader::Archive {
  zip_t* zip = nullptr;
  ~Archive() {
    if (zip) zip_discard(zip);
  }
};

std::expected<Reader, std::string> Reader::open(std::string_view bytes) {
  zip_error_t err;
  zip_error_init(&err);
  // libzip neither copies nor frees the buffer here, so bytes has to outlive the reader.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (!src) {
    std::string msg = zip_error_strerror(&err);
    zip_error_fini(&err);
    return std::unexpected(std::move(msg));
  }
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!z) {
    std::string msg = zip_error_strerror(&err);
    // The source passes to the archive only when opening succeeds, so here it is freed by hand.
    zip_source_free(src);
    zip_error_fini(&err);
    return std::unexpected(std::move(msg));
  }
  zip_error_fini(&err);

  Reader r;
  r.archive_ = std::make_shared<Archive>();
  r.archive_->zip = z;
  const zip_int64_t n = zip_get_num_entries(z, 0);
  r.entries_.reserve(static_cast<std::size_t>(std::max<zip_int64_t>(n, 0)));
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    // Raw: the name's bytes as stored, without a guess at their code page.
    if (zip_stat_index(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0) continue;
    Entry e;
    e.index = static_cast<std::uint64_t>(i);
    if (st.valid & ZIP_STAT_NAME) e.name = st.name;
    if (st.valid & ZIP_STAT_SIZE) e.size = st.size;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    // Unix modes sit in the upper 16 bits: 0x81A40000 gives octal 100644.
    if (zip_file_get_external_attributes(z, static_cast<zip_uint64_t>(i), 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX && (attributes >> 16) != 0)
      e.unix_mode = attributes >> 16;
    r.entries_.push_back(std::move(e));
  }
  return r;
}

std::optional<ReadError> Reader::open_error(const Entry& entry) const {
  zip_file_t* file = zip_fopen_index(archive_->zip, entry.index, 0);
  if (!file) return ReadError{true, zip_strerror(archive_->zip)};
  zip_fclose(file);
  return std::nullopt;
}

std::expected<Contents, ReadError> Reader::read(const Entry& entry, std::size_t limit) const {
  zip_t* z = archive_->zip;
  zip_file_t* file = zip_fopen_index(z, entry.index, 0);
  if (!file) return std::unexpected(ReadError{true, zip_strerror(z)});
  const std::unique_ptr<zip_file_t, decltype(&zip_fclose)> owner(file, &zip_fclose);

  Contents out;
  // The recorded size is only a hint: a damaged or hostile archive may state anything.
  out.bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(entry.size, limit)));
  char buf[65536];
  for (;;) {
    const std::size_t room = limit - out.bytes.size();
    // One byte beyond the limit tells a full entry from a longer one.
    const std::size_t want = std::min<std::size_t>(sizeof buf, room + 1);
    const zip_int64_t got = zip_fread(file, buf, want);
    if (got < 0) return std::unexpected(ReadError{false, zip_file_strerror(file)});
    if (got == 0) break;
    const auto n = static_cast<std::size_t>(got);
    // With a limit of 10, eleven bytes keep ten and set cut; an entry of exactly ten ends with a
    // read of 0.
    if (n > room) {
      out.bytes.append(buf, room);
      out.cut = true;
      break;
    }
    out.bytes.append(buf, n);
  }
  return out;
}

}  // namespace qlm_core::zip
