/*
 * Builds a zip archive in memory with libzip and returns its bytes. Entries whose name ends in a
 * slash become folders; the others carry their own compression, and a password turns on AES-256
 * for that entry.
 */
#include "qlm_test/zip_maker.hpp"

#include <stdexcept>

#include <zip.h>

namespace qlm_test {

std::string make_zip(const std::vector<ZipFile>& files) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (!out) throw std::runtime_error("zip buffer");
  // zip_close() gives up the archive's reference to the source; this extra one keeps the buffer
  // alive to be read back below.
  zip_source_keep(out);
  zip_t* z = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("zip open");
  for (const auto& f : files) {
    const bool folder = f.name.ends_with('/');
    // The sources only point at f.bytes, so files must stay unchanged until zip_close() has read
    // them.
    const zip_int64_t i = folder ? zip_dir_add(z, f.name.c_str(), ZIP_FL_ENC_UTF_8)
                                 : zip_file_add(z, f.name.c_str(), zip_source_buffer(z, f.bytes.data(), f.bytes.size(), 0),
                                                ZIP_FL_ENC_UTF_8);
    if (i < 0) throw std::runtime_error("zip add");
    const auto idx = static_cast<zip_uint64_t>(i);
    // Unix mode bits sit in the upper 16 bits of the attributes: octal 0644 is 0x1A4 and becomes
    // 0x01A40000. Mode 0 leaves libzip's default.
    if (f.mode != 0 && zip_file_set_external_attributes(z, idx, 0, ZIP_OPSYS_UNIX, f.mode << 16) != 0)
      throw std::runtime_error("zip mode");
    if (folder) continue;
    zip_set_file_compression(z, idx, f.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    if (!f.password.empty() && zip_file_set_encryption(z, idx, ZIP_EM_AES_256, f.password.c_str()) != 0)
      throw std::runtime_error("zip encryption");
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip close");

  std::string bytes;
  zip_stat_t st;
  if (zip_source_stat(out, &st) != 0 || zip_source_open(out) != 0) throw std::runtime_error("zip read back");
  bytes.resize(st.size);
  if (zip_source_read(out, bytes.data(), st.size) != static_cast<zip_int64_t>(st.size))
    throw std::runtime_error("zip read back");
  zip_source_close(out);
  zip_source_free(out);
  return bytes;
}

}  // namespace qlm_test
