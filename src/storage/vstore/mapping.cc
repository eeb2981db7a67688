#include "storage/vstore/mapping.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "core/log.h"

namespace quelm {
namespace {

uint64_t page_size() {
  static const uint64_t size = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  return size;
}
uint64_t round_to_pages(uint64_t n) { return (n + page_size() - 1) & ~(page_size() - 1); }

std::atomic<uint64_t> g_default_reserve{FileRegion::kDefaultReserve};

// ---- The table of our ranges, read by the signal handler ----
//
// Slots are claimed with a compare-and-swap on `begin`; the handler reads them without locks.
// When every slot is taken a range goes unlisted, and a bus error in it is handed on like a
// foreign one.
struct RangeSlot {
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};
};
std::array<RangeSlot, 512> g_ranges;

void list_range(const uint8_t* base, uint64_t len) {
  const auto b = reinterpret_cast<uintptr_t>(base);
  for (RangeSlot& slot : g_ranges) {
    uintptr_t expected = 0;
    if (slot.begin.compare_exchange_strong(expected, b, std::memory_order_acq_rel)) {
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
      slot.begin.store(0, std::memory_order_release);
      return;
    }
  }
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

void sigbus_handler(int sig, siginfo_t* info, void* context) {
  // Only a fault raised by the kernel (si_code > 0) carries an address.
  if (info != nullptr && info->si_code > 0 && is_vector_store_address(info->si_addr)) {
    static const char kMessage[] =
        "quelmdb: bus error reading a mapped vector-store file (was it shortened by another program?)\n";
    ssize_t ignored = ::write(STDERR_FILENO, kMessage, sizeof(kMessage) - 1);
    (void)ignored;
    ::_exit(128 + SIGBUS);
  }
  hand_on(sig, info, context);
}

}  // namespace

bool is_vector_store_address(const void* addr) {
  const auto a = reinterpret_cast<uintptr_t>(addr);
  for (const RangeSlot& slot : g_ranges) {
    const uintptr_t b = slot.begin.load(std::memory_order_acquire);
    if (b != 0 && a >= b && a < slot.end.load(std::memory_order_acquire)) return true;
  }
  return false;
}

void install_sigbus_handler() {
  static std::once_flag install_once;
  std::call_once(install_once, [] {
    struct sigaction action{};
    action.sa_sigaction = sigbus_handler;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGBUS, &action, &g_previous) != 0) {
      log_warn("quelm::vstore", fmt::format("Failed to install SIGBUS handler: {}", std::strerror(errno)));
    }
  });
}

// ---- FileRegion ----

FileRegion::FileRegion(FileRegion&& o) noexcept
    : base_(std::exchange(o.base_, nullptr)),
      reserved_(std::exchange(o.reserved_, 0)),
      mapped_(std::exchange(o.mapped_, 0)),
      writable_(o.writable_) {}

FileRegion& FileRegion::operator=(FileRegion&& o) noexcept {
  if (this != &o) {
    release();
    base_ = std::exchange(o.base_, nullptr);
    reserved_ = std::exchange(o.reserved_, 0);
    mapped_ = std::exchange(o.mapped_, 0);
    writable_ = o.writable_;
  }
  return *this;
}

FileRegion::~FileRegion() { release(); }

void FileRegion::release() {
  if (base_ == nullptr) return;
  unlist_range(base_);
  ::munmap(base_, reserved_);
  base_ = nullptr;
}

void FileRegion::set_default_reserve_for_testing(uint64_t bytes) {
  g_default_reserve.store(bytes == 0 ? kDefaultReserve : bytes, std::memory_order_relaxed);
}

IoResult<FileRegion> FileRegion::map(int fd, uint64_t len, bool writable) {
  const uint64_t pages = round_to_pages(std::max<uint64_t>(len, 1));
  uint64_t reserve = round_to_pages(std::max(g_default_reserve.load(std::memory_order_relaxed), 2 * pages));
  void* base = MAP_FAILED;
  // A process limit on address space may refuse a large reservation: ask for less, down to
  // the file itself.
  while (true) {
    base = ::mmap(nullptr, reserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base != MAP_FAILED || reserve == pages) break;
    reserve = std::max(pages, round_to_pages(reserve / 2));
  }
  if (base == MAP_FAILED) return io_fail(IoError::from_errno(errno, "reserving address space"));
  FileRegion region;
  region.base_ = static_cast<uint8_t*>(base);
  region.reserved_ = reserve;
  region.writable_ = writable;
  list_range(region.base_, reserve);
  auto extended = region.extend(fd, len);
  if (!extended) return io_fail(extended.error());
  return region;
}

IoResult<bool> FileRegion::extend(int fd, uint64_t len) {
  const uint64_t want = round_to_pages(len);
  if (want <= mapped_) return true;
  if (want > reserved_) return false;
  const int prot = PROT_READ | (writable_ ? PROT_WRITE : 0);
  // Only the new tail is mapped; the pages already mapped are never replaced.
  void* at = ::mmap(base_ + mapped_, want - mapped_, prot, MAP_SHARED | MAP_FIXED, fd, off_t(mapped_));
  if (at == MAP_FAILED) {
    const int err = errno;
    // Give the range back to the reservation (MAP_FIXED may have replaced it before failing).
    ::mmap(base_ + mapped_, want - mapped_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    return io_fail(IoError::from_errno(err, "mapping vector store"));
  }
  mapped_ = want;
  return true;
}

IoResult<void> FileRegion::sync() const {
  if (base_ == nullptr || mapped_ == 0 || !writable_) return {};
  if (::msync(base_, mapped_, MS_SYNC) != 0) return io_fail(IoError::from_errno(errno, "msync"));
  return {};
}

}  // namespace quelm
