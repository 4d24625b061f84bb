/*
 * Builds small archives in memory with make_zip and opens them with Reader, checking the entry
 * list, reads under a byte limit, and the two stages at which a bad archive shows: in open, or
 * later in read. The error of a read also tells through cannot_open whether the entry could be
 * opened at all, which separates an encrypted entry from damaged data.
 */
#include "qlm_core/zip.hpp"

#include <gtest/gtest.h>

#include "qlm_test/zip_maker.hpp"

namespace {

using qlm_core::zip::Reader;

TEST(Zip, EntriesInOrderWithNamesAndSizes) {
  const std::string big(100000, 'x');
  const std::string bytes = qlm_test::make_zip(
      {{"b.txt", "hello"}, {"Ordner/A.JSON", big}, {"c.bin", "", false}});
  auto zip = Reader::open(bytes);
  ASSERT_TRUE(zip) << zip.error();
  ASSERT_EQ(zip->entries().size(), 3u);
  EXPECT_EQ(zip->entries()[0].name, "b.txt");
  EXPECT_EQ(zip->entries()[1].name, "Ordner/A.JSON");
  EXPECT_EQ(zip->entries()[1].size, big.size());
  EXPECT_EQ(zip->entries()[2].size, 0u);

  auto whole = zip->read(zip->entries()[1], big.size());
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->bytes, big);
  EXPECT_FALSE(whole->cut);

  // A limit below the entry's size is no error: 1000 of 100000 bytes come back and cut is set.
  auto part = zip->read(zip->entries()[1], 1000);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->bytes, big.substr(0, 1000));
  EXPECT_TRUE(part->cut);

  auto empty = zip->read(zip->entries()[2], 10);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->bytes, "");
}

TEST(Zip, EncryptedEntryCannotBeOpened) {
  const std::string bytes = qlm_test::make_zip({{"a.json", "{}", true, "geheim"}});
  auto zip = Reader::open(bytes);
  ASSERT_TRUE(zip);
  auto r = zip->read(zip->entries().front(), 100);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().cannot_open);
  EXPECT_FALSE(r.error().message.empty());
}

TEST(Zip, BrokenArchivesAreRefused) {
  const std::string bytes = qlm_test::make_zip({{"a.txt", std::string(5000, 'a')}});
  EXPECT_FALSE(Reader::open("no archive at all"));
  EXPECT_TRUE(Reader::open("")->entries().empty());  // libzip: zero bytes are an empty archive
  // A zip keeps its directory at the end, so the front half has none.
  EXPECT_FALSE(Reader::open(bytes.substr(0, bytes.size() / 2)));
  // Damaged compressed data (behind the 30-byte local header and the name): the entry
  // opens, the read fails.
  std::string damaged = bytes;
  // "a.txt" takes 5 bytes, so without an extra field the data begins at 30 + 5 = 35, and bytes 36
  // to 41 lie inside it.
  for (std::size_t i = 36; i < 42; ++i) damaged[i] = static_cast<char>(damaged[i] ^ 0x55);
  auto zip = Reader::open(damaged);
  ASSERT_TRUE(zip);
  auto r = zip->read(zip->entries().front(), 100000);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().cannot_open);
}

}  // namespace
