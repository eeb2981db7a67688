#include "base/mapped_file.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "base/log.h"

namespace quelm {
namespace {

uint64_t page_size() {
  static const uint64_t size = [] {
    const long p = ::sysconf(_SC_PAGESIZE);
    return p < 1 ? uint64_t{4096} : static_cast<uint64_t>(p);
  }();
  return size;
}
uint64_t round_to_pages(uint64_t n) { return (n + page_size() - 1) & ~(page_size() - 1); }

// ---- The table of our ranges, read by the signal handler ----
//
// Slots are claimed with a compare-and-swap on `begin`; the handler reads them without locks.
// When every slot is taken a range goes unlisted, and a bus error in it is handed on like a
// foreign one.
struct RangeSlot {
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};
  std::atomic<const char*> name{nullptr};  // the owner's, NUL-terminated; set before `end`
};
std::array<RangeSlot, 512> g_ranges;

void list_range(const uint8_t* base, uint64_t len, const char* name) {
  const auto b = reinterpret_cast<uintptr_t>(base);
  for (RangeSlot& slot : g_ranges) {
    uintptr_t expected = 0;
    if (slot.begin.compare_exchange_strong(expected, b, std::memory_order_acq_rel)) {
      slot.name.store(name, std::memory_order_relaxed);
      slot.end.store(b + len, std::memory_order_release);
      return;
    }
  }
}

void unlist_range(const uint8_t* base) {
  const auto b = reinterpret_cast<uintptr_t>(base);
  for (RangeSlot& slot : g_ranges) {
    if (slot.begin.load(std::memory_order_acquire) == b) {
      slot.end.store(0, std::memory_order_release);
      slot.name.store(nullptr, std::memory_order_relaxed);
      slot.begin.store(0, std::memory_order_release);
      return;
    }
  }
}

// The listed slot whose range holds `addr`, or null. Async-signal-safe.
const RangeSlot* slot_of(uintptr_t addr) {
  for (const RangeSlot& slot : g_ranges) {
    const uintptr_t b = slot.begin.load(std::memory_order_acquire);
    if (b != 0 && addr >= b && addr < slot.end.load(std::memory_order_acquire)) return &slot;
  }
  return nullptr;
}

// ---- The handler ----

struct sigaction g_previous{};

void hand_on(int sig, siginfo_t* info, void* context) {
  if (g_previous.sa_flags & SA_SIGINFO) {
    if (g_previous.sa_sigaction) g_previous.sa_sigaction(sig, info, context);
    return;
  }
  if (g_previous.sa_handler == SIG_IGN) return;
  if (g_previous.sa_handler == SIG_DFL || g_previous.sa_handler == nullptr) {
    // The default action: restore it and raise again; the signal is blocked while this
    // handler runs, so it is delivered (and ends the process) as soon as the handler returns.
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGBUS, &dfl, nullptr);
    ::raise(SIGBUS);
    return;
  }
  g_previous.sa_handler(sig);
}

// The handler's message, put together without allocating (async-signal-safe).
class SignalLine {
 public:
  SignalLine& text(const char* s) {
    while (s != nullptr && *s != '\0' && used_ < sizeof buf_) buf_[used_++] = *s++;
    return *this;
  }
  SignalLine& number(uint64_t n) {
    char digits[20];
    size_t k = 0;
    do {
      digits[k++] = char('0' + n % 10);
      n /= 10;
    } while (n != 0);
    while (k > 0 && used_ < sizeof buf_) buf_[used_++] = digits[--k];
    return *this;
  }
  void write_to_stderr() const {
    // file-layer-exempt: a signal handler may make only async-signal-safe calls.
    ssize_t ignored = ::write(STDERR_FILENO, buf_, used_);
    (void)ignored;
  }

 private:
  char buf_[1024];
  size_t used_ = 0;
};

void sigbus_handler(int sig, siginfo_t* info, void* context) {
  // Only a fault raised by the kernel (si_code > 0) carries an address.
  const RangeSlot* slot =
      info != nullptr && info->si_code > 0 ? slot_of(reinterpret_cast<uintptr_t>(info->si_addr)) : nullptr;
  if (slot != nullptr) {
    // The mapping starts at the file's first byte, so the address gives the offset in it.
    const uint64_t offset = reinterpret_cast<uintptr_t>(info->si_addr) - slot->begin.load(std::memory_order_relaxed);
    const char* name = slot->name.load(std::memory_order_relaxed);
    SignalLine()
        .text("quelmdb: bus error at byte ")
        .number(offset)
        .text(" of the mapped file ")
        .text(name != nullptr && *name != '\0' ? name : "(unnamed)")
        .text(": the system could not back that page with the file. The disk holding it may be full (a write "
              "into a part of the file that had no disk block yet, which the file system could not allocate), "
              "or another program shortened the file.\n")
        .write_to_stderr();
    ::_exit(128 + SIGBUS);
  }
  hand_on(sig, info, context);
}

}  // namespace

bool is_mapped_file_address(const void* addr) { return slot_of(reinterpret_cast<uintptr_t>(addr)) != nullptr; }

void install_sigbus_handler() {
  static std::once_flag install_once;
  std::call_once(install_once, [] {
    struct sigaction action{};
    action.sa_sigaction = sigbus_handler;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGBUS, &action, &g_previous) != 0) {
      log_warn("quelm::core", fmt::format("Failed to install SIGBUS handler: {}", std::strerror(errno)));
    }
  });
}

// ---- MappedFile ----

IoResult<MappedFile*> MappedFile::reserve_and_map(int fd, uint64_t length, bool writable, uint64_t reserve,
                                                  std::string name) {
  constexpr uint64_t kMaxLength = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (length > kMaxLength - page_size()) {
    return io_fail(IoError::other("mapping length does not fit a signed 64-bit size", "InvalidInput"));
  }
  const uint64_t pages = round_to_pages(std::max<uint64_t>(length, 1));
  reserve = std::max(pages, round_to_pages(std::min(reserve, kMaxLength - page_size())));
  void* base = MAP_FAILED;
  // A process limit on address space may refuse a large reservation: ask for less, down to
  // the file itself.
  while (true) {
    base = ::mmap(nullptr, reserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base != MAP_FAILED || reserve == pages) break;
    reserve = std::max(pages, round_to_pages(reserve / 2));
  }
  if (base == MAP_FAILED) return io_fail(IoError::from_errno(errno, "reserving address space"));
  auto* mapping = new MappedFile(static_cast<uint8_t*>(base), reserve, writable, std::move(name));
  list_range(mapping->base_, reserve, mapping->name_.c_str());
  auto extended = mapping->extend(fd, length);
  if (!extended) {
    delete mapping;
    return io_fail(extended.error());
  }
  return mapping;
}

IoResult<std::shared_ptr<MappedFile>> MappedFile::map(int fd, uint64_t length, bool writable, std::string name) {
  if (length == 0) return std::shared_ptr<MappedFile>(new MappedFile(nullptr, 0, writable, std::move(name)));
  MappedFile* mapping = QUELM_TRY(reserve_and_map(fd, length, writable, length, std::move(name)));
  return std::shared_ptr<MappedFile>(mapping);
}

IoResult<std::unique_ptr<MappedFile>> MappedFile::map_growable(int fd, uint64_t length, bool writable,
                                                               uint64_t reserve, std::string name) {
  MappedFile* mapping = QUELM_TRY(reserve_and_map(fd, length, writable, reserve, std::move(name)));
  return std::unique_ptr<MappedFile>(mapping);
}

MappedFile::~MappedFile() {
  if (base_ == nullptr) return;
  unlist_range(base_);
  ::munmap(base_, reserved_);
}

IoResult<bool> MappedFile::extend(int fd, uint64_t length) {
  const uint64_t want = round_to_pages(length);
  if (want > reserved_) return false;
  if (want > mapped_) {
    const int prot = PROT_READ | (writable_ ? PROT_WRITE : 0);
    // Only the new tail is mapped; the pages already mapped are never replaced.
    void* at = ::mmap(base_ + mapped_, want - mapped_, prot, MAP_SHARED | MAP_FIXED, fd, off_t(mapped_));
    if (at == MAP_FAILED) {
      const int err = errno;
      // Give the range back to the reservation (MAP_FIXED may have replaced it before failing).
      ::mmap(base_ + mapped_, want - mapped_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1,
             0);
      return io_fail(IoError::from_errno(err, "mmap"));
    }
    mapped_ = want;
  }
  if (length > size()) length_.store(length, std::memory_order_release);
  return true;
}

IoResult<void> MappedFile::sync() const {
  if (base_ == nullptr || mapped_ == 0 || !writable_) return {};
  if (::msync(base_, mapped_, MS_SYNC) != 0) return io_fail(IoError::from_errno(errno, "msync"));
  return {};
}

IoResult<void> MappedFile::release_pages(uint64_t offset, uint64_t length) const {
  const uint64_t mapped = round_to_pages(size());
  if (base_ == nullptr || length == 0 || offset >= mapped) return {};
  const uint64_t first = offset / page_size() * page_size();
  const uint64_t end = round_to_pages(offset + std::min(length, mapped - offset));
  if (::madvise(base_ + first, end - first, MADV_DONTNEED) != 0) {
    return io_fail(IoError::from_errno(errno, "madvise"));
  }
  return {};
}

std::optional<uint64_t> get_resident_bytes_impl(const void* start, size_t length) {
  if (start == nullptr || length == 0) return 0;
  const uintptr_t page = page_size();
  const uintptr_t first = reinterpret_cast<uintptr_t>(start) / page * page;
  const uintptr_t end = (reinterpret_cast<uintptr_t>(start) + length + page - 1) / page * page;
  const uintptr_t pages = (end - first) / page;
  constexpr uintptr_t kChunkPages = 65536;
  std::vector<unsigned char> status(std::min(pages, kChunkPages), 0);
  uint64_t resident = 0;
  for (uintptr_t done = 0; done < pages;) {
    const uintptr_t n = std::min(pages - done, kChunkPages);
    if (::mincore(reinterpret_cast<void*>(first + done * page), n * page, status.data()) != 0) return std::nullopt;
    for (uintptr_t i = 0; i < n; ++i) resident += status[i] & 1;
    done += n;
  }
  return resident * page;
}

}  // namespace quelm
