#include "metrics/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace telquist::metrics {
namespace {

// A small file of /proc, whole. The kernel makes these from memory: reading them never waits on
// a disk, so the one thread may.
std::optional<std::string> readProc(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

// Field `index` (1 for the first) of /proc/self/stat. The second, the command's name in
// parentheses, may hold spaces and parentheses itself, so the count starts after its last ')'.
std::optional<std::uint64_t> statField(const std::string& stat, int index) {
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || index < 3) return std::nullopt;
  std::string_view rest = std::string_view(stat).substr(close + 1);
  for (int field = 3;; ++field) {
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    const std::size_t end = rest.find(' ');
    if (field == index) return number(rest.substr(0, end));
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end);
  }
}

// The process's start, in seconds since the epoch: the boot's moment on the wall clock (now less
// the time since boot) plus the start in clock ticks since boot (field 22 of /proc/self/stat). The
// packaged unit shows the service only its own part of /proc, so the boot time of /proc/stat is
// out of reach. It never changes, so it is worked out once.
std::optional<double> startTime() {
  static const std::optional<double> start = []() -> std::optional<double> {
    const auto stat = readProc("/proc/self/stat");
    if (!stat) return std::nullopt;
    const auto ticks = statField(*stat, 22);
    const long perSecond = ::sysconf(_SC_CLK_TCK);
    timespec now{};
    timespec sinceBoot{};
    if (!ticks || perSecond <= 0 || ::clock_gettime(CLOCK_REALTIME, &now) != 0 ||
        ::clock_gettime(CLOCK_BOOTTIME, &sinceBoot) != 0) {
      return std::nullopt;
    }
    const auto seconds = [](const timespec& t) {
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    };
    return seconds(now) - seconds(sinceBoot) +
           static_cast<double>(*ticks) / static_cast<double>(perSecond);
  }();
  return start;
}

std::optional<std::uint64_t> openFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  std::uint64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  // The directory's own descriptor, open while it was read, is not one of the process's.
  return count > 0 ? count - 1 : 0;
}

}  // namespace

void WriteProcessMetrics(Exposition& out) {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) == 0) {
    const auto seconds = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    out.Family("process_cpu_seconds_total", "counter",
               "Total user and system CPU time spent in seconds.");
    out.Sample("process_cpu_seconds_total", {}, seconds(usage.ru_utime) + seconds(usage.ru_stime));
  }
  if (const auto statm = readProc("/proc/self/statm")) {
    const std::string_view text(*statm);
    const auto size = number(text);
    const std::size_t space = text.find(' ');
    const auto resident =
        space == std::string_view::npos ? std::nullopt : number(text.substr(space + 1));
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    if (resident) {
      out.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
      out.Sample("process_resident_memory_bytes", {}, *resident * page);
    }
    if (size) {
      out.Family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
      out.Sample("process_virtual_memory_bytes", {}, *size * page);
    }
  }
  if (const auto fds = openFds()) {
    out.Family("process_open_fds", "gauge", "Number of open file descriptors.");
    out.Sample("process_open_fds", {}, *fds);
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    out.Family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
    out.Sample("process_max_fds", {}, static_cast<std::uint64_t>(limit.rlim_cur));
  }
  if (const auto start = startTime()) {
    out.Family("process_start_time_seconds", "gauge",
               "Start time of the process since unix epoch in seconds.");
    out.Sample("process_start_time_seconds", {}, *start);
  }
}

}  // namespace telquist::metrics
