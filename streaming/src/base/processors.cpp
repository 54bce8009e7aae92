#include "base/processors.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qorl::processors {
namespace {

namespace fs = std::filesystem;

struct FreeCpuSet {
  void operator()(cpu_set_t* set) const { CPU_FREE(set); }
};

// The processors in the calling thread's affinity mask; 0 when unknown. The
// mask is grown until the kernel's fits.
unsigned affinity_count() {
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 22); cpus *= 2) {
    std::unique_ptr<cpu_set_t, FreeCpuSet> set(CPU_ALLOC(cpus));
    if (!set) return 0;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set.get());
    if (::sched_getaffinity(0, size, set.get()) == 0) return unsigned(CPU_COUNT_S(size, set.get()));
    if (errno != EINVAL) return 0;
  }
  return 0;
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, sep);) out.push_back(item);
  return out;
}

bool has_item(const std::string& list, const std::string& item) {
  const auto items = split(list, ',');
  return std::find(items.begin(), items.end(), item) != items.end();
}

// A mount of /proc/self/mountinfo: "id parent dev root mountpoint options
// [optional fields] - fstype source superoptions".
struct Mount {
  std::string root, point, fstype, super_options;
};

std::vector<Mount> mounts(const fs::path& root) {
  std::vector<Mount> out;
  for (const auto& line : lines_of(root / "proc/self/mountinfo")) {
    std::istringstream in(line);
    std::vector<std::string> f;
    for (std::string w; in >> w;) f.push_back(w);
    const auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 5 || dash == f.end() || f.end() - dash < 4) continue;
    out.push_back(Mount{f[3], f[4], dash[1], dash[3]});
  }
  return out;
}

// Processors' worth of a quota of `quota` per `period` (same unit).
std::optional<unsigned> whole(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  return unsigned(std::clamp<long long>(quota / period, 1, 1 << 22));
}

// cgroup v2: "max <period>" or "<quota> <period>".
std::optional<unsigned> v2_quota(const fs::path& dir) {
  std::ifstream in(dir / "cpu.max");
  std::string quota;
  long long period = 0;
  if (!(in >> quota >> period) || quota == "max") return std::nullopt;
  try {
    return whole(std::stoll(quota), period);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// cgroup v1: the quota in microseconds per period, -1 for none.
std::optional<unsigned> v1_quota(const fs::path& dir) {
  long long quota = 0, period = 0;
  std::ifstream q(dir / "cpu.cfs_quota_us"), p(dir / "cpu.cfs_period_us");
  if (!(q >> quota) || !(p >> period)) return std::nullopt;
  return whole(quota, period);
}

// The smallest quota from the group `path` up to the hierarchy's mount.
template <class Read>
std::optional<unsigned> up_the_tree(const fs::path& root, const Mount& mount, const std::string& path, Read read) {
  // The group's path is relative to the hierarchy's root, which the mount
  // may show only a part of (a container sees its own group as the root).
  std::string inside = path;
  if (mount.root != "/" && inside.rfind(mount.root, 0) == 0) inside = inside.substr(mount.root.size());
  const fs::path top = root / fs::path(mount.point).relative_path();
  fs::path dir = (top / fs::path(inside).relative_path()).lexically_normal();
  std::optional<unsigned> least;
  for (;;) {
    if (auto q = read(dir); q && (!least || *q < *least)) least = q;
    const auto rel = dir.lexically_relative(top);
    if (rel.empty() || rel == "." || rel.native().rfind("..", 0) == 0) break;
    dir = dir.parent_path();
  }
  return least;
}

}  // namespace

std::optional<unsigned> cgroup_limit(const fs::path& root) {
  const auto all = mounts(root);
  auto mount_of = [&](auto matches) -> const Mount* {
    auto it = std::find_if(all.begin(), all.end(), matches);
    return it == all.end() ? nullptr : &*it;
  };
  std::optional<unsigned> least;
  auto take = [&](std::optional<unsigned> q) {
    if (q && (!least || *q < *least)) least = q;
  };
  for (const auto& line : lines_of(root / "proc/self/cgroup")) {
    // "id:controllers:path"; the path may itself hold colons.
    const size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string id = line.substr(0, a), controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
    if (id == "0" && controllers.empty()) {
      if (const Mount* m = mount_of([](const Mount& m) { return m.fstype == "cgroup2"; })) {
        take(up_the_tree(root, *m, path, v2_quota));
      }
    } else if (has_item(controllers, "cpu")) {
      const Mount* m = mount_of([](const Mount& m) { return m.fstype == "cgroup" && has_item(m.super_options, "cpu"); });
      if (m) take(up_the_tree(root, *m, path, v1_quota));
    }
  }
  return least;
}

unsigned available() {
  unsigned n = affinity_count();
  if (n == 0) n = std::thread::hardware_concurrency();
  if (auto limit = cgroup_limit()) n = n == 0 ? *limit : std::min(n, *limit);
  return n;
}

}  // namespace qorl::processors
