// The bus-error handler, each case in a child process: a fault inside a store mapping ends the
// child with status 135 and a message naming the file; a fault or a raised SIGBUS elsewhere
// reaches the handler installed before ours.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/mapped_file.h"
#include "storage/vstore/file.h"
#include "testing/temp_dir.h"

namespace quelm::sigbus_test {
namespace {

using testing::TempDir;

constexpr int kPreviousHandlerStatus = 42;

void previous_handler(int, siginfo_t*, void*) { ::_exit(kPreviousHandlerStatus); }

void install_previous_handler() {
  struct sigaction action{};
  action.sa_sigaction = previous_handler;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, nullptr);
}

// Runs `body` in a child and returns its exit status (-1 when it did not exit normally).
int run_in_child(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads the byte at `offset` of a mapping, past the end of its file (shortened under it).
void touch_past_end(volatile const uint8_t* p, uint64_t offset = 8192) { (void)p[offset]; }

// The child's last words name the file, where in it the fault fell, and what may have caused
// it: a full disk (a write into a hole) or a file shortened under the mapping. The offset is
// the byte's own, from the file's first byte on: byte 0 (the mapping's first address) and the
// last byte of a page are reported as such.
TEST(Sigbus, FaultInAStoreMappingEndsTheProcessWith135AndNamesTheFile) {
  struct Case {
    uint64_t length;  // the file's length after it is cut under the mapping
    uint64_t offset;  // the byte read, on a page wholly past that length
  };
  const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
  const uint64_t mapped = 16 * page;
  const Case cases[] = {{0, 0}, {0, 1}, {0, page - 1}, {page, page}, {64, 2 * page}, {page, mapped - 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE("offset " + std::to_string(c.offset));
    TempDir dir;
    const auto path = dir / "s";
    const auto said = dir / "stderr";
    const int status = run_in_child([&] {
      const int err = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (err < 0 || ::dup2(err, STDERR_FILENO) < 0) ::_exit(3);
      install_previous_handler();
      install_sigbus_handler();
      auto file = File::open_with_mode(path, mapped, false, *FileOps::system());
      if (!file) ::_exit(1);
      if (::truncate(path.c_str(), off_t(c.length)) != 0) ::_exit(2);
      touch_past_end((*file)->mmap_bytes().data(), c.offset);
    });
    EXPECT_EQ(status, 135);
    const auto bytes = testing::read_file(said);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
              "quelmdb: bus error at byte " + std::to_string(c.offset) + " of the mapped file " + path.string() +
                  ": the system could not back that page with the file. The disk holding it may be full (a write "
                  "into a part of the file that had no disk block yet, which the file system could not allocate), "
                  "or another program shortened the file.\n");
  }
}

TEST(Sigbus, ForeignFaultsAndRaisedSignalsReachThePreviousHandler) {
  TempDir dir;
  const auto path = dir / "foreign";
  const int fault_status = run_in_child([&] {
    install_previous_handler();
    install_sigbus_handler();
    // A mapping that is not the store's.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0666);
    if (fd < 0 || ::ftruncate(fd, 65536) != 0) ::_exit(1);
    void* p = ::mmap(nullptr, 65536, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED || ::ftruncate(fd, 64) != 0) ::_exit(2);
    auto file = File::create_in_memory(64);  // the store is in use too
    touch_past_end(static_cast<const uint8_t*>(p));
  });
  EXPECT_EQ(fault_status, kPreviousHandlerStatus);

  const int raised_status = run_in_child([&] {
    install_previous_handler();
    install_sigbus_handler();
    ::raise(SIGBUS);
  });
  EXPECT_EQ(raised_status, kPreviousHandlerStatus);
}

TEST(Sigbus, StoreRangesAreKnownWhileTheyAreMapped) {
  TempDir dir;
  const uint8_t* base = nullptr;
  {
    auto file = File::open_with_mode(dir / "s", 4096, false, *FileOps::system());
    ASSERT_TRUE(file.has_value());
    base = (*file)->mmap_bytes().data();
    EXPECT_TRUE(is_mapped_file_address(base));
    EXPECT_TRUE(is_mapped_file_address(base + 100000));  // inside the reservation
  }
  EXPECT_FALSE(is_mapped_file_address(base));
  int local = 0;
  EXPECT_FALSE(is_mapped_file_address(&local));
}

}  // namespace
}  // namespace quelm::sigbus_test
