#include "base/mapped_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "base/file_io.h"
#include "testing/temp_dir.h"

namespace quelm::mapped_file_test {
namespace {

using testing::TempDir;

const uint64_t kPage = uint64_t(::sysconf(_SC_PAGESIZE));

ScopedFd file_of_len(const std::filesystem::path& path, uint64_t len) {
  auto fd = open_fd(path, O_RDWR | O_CREAT, 0666, *FileOps::system());
  EXPECT_TRUE(fd.has_value());
  EXPECT_EQ(::ftruncate(fd->get(), off_t(len)), 0);
  return std::move(*fd);
}

// A fixed mapping is the file's exact length, shared both ways with the file, and listed for
// the bus-error handler only while it lives.
TEST(MappedFileTest, FixedMappingIsTheFileSharedAndListedWhileItLives) {
  TempDir dir;
  ScopedFd fd = file_of_len(dir / "f", 100);
  const uint8_t* base = nullptr;
  {
    auto m = MappedFile::map(fd.get(), 100, true);
    ASSERT_TRUE(m.has_value());
    base = (*m)->data();
    EXPECT_EQ((*m)->size(), 100u);
    EXPECT_EQ((*m)->reserved_size(), kPage);
    std::memcpy((*m)->data(), "abc", 3);
    ASSERT_TRUE((*m)->sync().has_value());
    uint8_t back[3] = {};
    ASSERT_TRUE(read_full_at(fd.get(), back, 3, 0, {}, *FileOps::system()).has_value());
    EXPECT_EQ(std::memcmp(back, "abc", 3), 0);
    EXPECT_TRUE(is_mapped_file_address(base + 99));
    EXPECT_FALSE(is_mapped_file_address(base + kPage));
  }
  EXPECT_FALSE(is_mapped_file_address(base));

  auto empty = MappedFile::map(fd.get(), 0, false);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ((*empty)->data(), nullptr);
  EXPECT_EQ((*empty)->size(), 0u);
}

// A growable mapping grows in place up to its reservation, keeping its base and what was
// written; a length past the reservation changes nothing.
TEST(MappedFileTest, GrowableMappingExtendsInPlaceUpToItsReservation) {
  TempDir dir;
  ScopedFd fd = file_of_len(dir / "g", kPage);
  auto m = MappedFile::map_growable(fd.get(), kPage, true, 4 * kPage);
  ASSERT_TRUE(m.has_value());
  MappedFile& map = **m;
  uint8_t* const base = map.data();
  EXPECT_EQ(map.reserved_size(), 4 * kPage);
  base[0] = 7;

  ASSERT_EQ(::ftruncate(fd.get(), off_t(3 * kPage + 1)), 0);
  auto grown = map.extend(fd.get(), 3 * kPage + 1);
  ASSERT_TRUE(grown.has_value());
  EXPECT_TRUE(*grown);
  EXPECT_EQ(map.data(), base);
  EXPECT_EQ(map.size(), 3 * kPage + 1);
  EXPECT_EQ(base[0], 7);
  base[3 * kPage] = 9;  // the new tail is mapped, writable and the file's
  ASSERT_TRUE(map.sync().has_value());
  uint8_t back = 0;
  ASSERT_TRUE(read_full_at(fd.get(), &back, 1, 3 * kPage, {}, *FileOps::system()).has_value());
  EXPECT_EQ(back, 9);

  auto shorter = map.extend(fd.get(), kPage);  // never shrinks
  ASSERT_TRUE(shorter.has_value());
  EXPECT_EQ(map.size(), 3 * kPage + 1);

  ASSERT_EQ(::ftruncate(fd.get(), off_t(4 * kPage + 1)), 0);
  auto past = map.extend(fd.get(), 4 * kPage + 1);
  ASSERT_TRUE(past.has_value());
  EXPECT_FALSE(*past);
  EXPECT_EQ(map.size(), 3 * kPage + 1);
  EXPECT_TRUE(is_mapped_file_address(base + 4 * kPage - 1));
  EXPECT_FALSE(is_mapped_file_address(base + 4 * kPage));
}

// A refused mapping gives its reservation and its slot in the handler's table back: after more
// refusals than the table has slots, a new mapping is still listed.
TEST(MappedFileTest, RefusedMappingsLeaveNothingBehind) {
  TempDir dir;
  file_of_len(dir / "w", kPage);
  auto write_only = open_fd(dir / "w", O_WRONLY, 0666, *FileOps::system());
  ASSERT_TRUE(write_only.has_value());
  for (int i = 0; i < 600; ++i) {
    auto refused = MappedFile::map_growable(write_only->get(), kPage, false, 16 * kPage);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, EACCES);
  }
  ScopedFd fd = file_of_len(dir / "r", kPage);
  auto m = MappedFile::map(fd.get(), kPage, false);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(is_mapped_file_address((*m)->data()));
}


// Released pages leave the process, written bytes not yet synced included, and read back as
// the file holds them; a range is widened to whole pages and cut at the mapping's end.
TEST(MappedFileTest, ReleasedPagesLoseNothing) {
  auto mapped_in = [](const void* addr) {
    const int fd = ::open("/proc/self/pagemap", O_RDONLY);
    uint64_t entry = 0;
    EXPECT_EQ(::pread(fd, &entry, sizeof entry, off_t(reinterpret_cast<uintptr_t>(addr) / kPage * 8)), 8);
    ::close(fd);
    return (entry >> 63) != 0;
  };
  TempDir dir;
  ScopedFd fd = file_of_len(dir / "f", 3 * kPage);
  auto m = MappedFile::map(fd.get(), 3 * kPage, true);
  ASSERT_TRUE(m.has_value());
  uint8_t* base = (*m)->data();
  for (uint64_t p = 0; p < 3; ++p) base[p * kPage + 7] = uint8_t(p + 1);  // dirty, never synced
  ASSERT_TRUE((*m)->release_pages(kPage + 100, 8).has_value());  // inside the middle page
  EXPECT_TRUE(mapped_in(base));
  EXPECT_FALSE(mapped_in(base + kPage));
  EXPECT_TRUE(mapped_in(base + 2 * kPage));
  ASSERT_TRUE((*m)->release_pages(2 * kPage, 10 * kPage).has_value());  // past the end: cut
  EXPECT_FALSE(mapped_in(base + 2 * kPage));
  EXPECT_TRUE((*m)->release_pages(0, 0).has_value());
  EXPECT_TRUE((*m)->release_pages(5 * kPage, kPage).has_value());
  EXPECT_TRUE(mapped_in(base));
  for (uint64_t p = 0; p < 3; ++p) EXPECT_EQ(base[p * kPage + 7], uint8_t(p + 1)) << p;
}
}  // namespace
}  // namespace quelm::mapped_file_test
