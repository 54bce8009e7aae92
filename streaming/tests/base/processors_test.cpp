// The processors the process may use: its affinity mask, lowered to a
// cgroup's CPU quota, read from cgroup trees of both versions.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/processors.h"

namespace qorl::processors {
namespace {

namespace fs = std::filesystem;

// A private tree standing for "/", made of the given files.
class Tree {
 public:
  explicit Tree(const std::map<std::string, std::string>& files)
      : root_(fs::temp_directory_path() / ("kavro-cgroup-" + std::to_string(::getpid()) + "-" +
                                           std::to_string(++made_))) {
    for (const auto& [path, text] : files) {
      const fs::path p = root_ / path;
      fs::create_directories(p.parent_path());
      std::ofstream(p) << text;
    }
  }
  ~Tree() { fs::remove_all(root_); }
  const fs::path& root() const { return root_; }

 private:
  static inline int made_ = 0;
  fs::path root_;
};

const std::string kV2Mount = "41 31 0:38 / /sys/fs/cgroup rw,relatime - cgroup2 cgroup2 rw\n";
const std::string kV1Mount = "32 31 0:29 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n";

TEST(Processors, CgroupQuotas) {
  const struct {
    const char* what;
    std::map<std::string, std::string> files;
    std::optional<unsigned> limit;
  } cases[] = {
      {"v2, no quota anywhere",
       {{"proc/self/cgroup", "0::/user/app\n"},
        {"proc/self/mountinfo", kV2Mount},
        {"sys/fs/cgroup/user/app/cpu.max", "max 100000\n"},
        {"sys/fs/cgroup/user/cpu.max", "max 100000\n"}},
       std::nullopt},
      {"v2, the parent's quota is the smaller",
       {{"proc/self/cgroup", "0::/user/app\n"},
        {"proc/self/mountinfo", kV2Mount},
        {"sys/fs/cgroup/user/app/cpu.max", "800000 100000\n"},
        {"sys/fs/cgroup/user/cpu.max", "250000 100000\n"}},
       2u},
      {"v2, half a processor counts as one",
       {{"proc/self/cgroup", "0::/\n"}, {"proc/self/mountinfo", kV2Mount}, {"sys/fs/cgroup/cpu.max", "50000 100000"}},
       1u},
      {"v1, a quota of 3 periods",
       {{"proc/self/cgroup", "4:memory:/box\n3:cpu,cpuacct:/box\n"},
        {"proc/self/mountinfo", kV1Mount},
        {"sys/fs/cgroup/cpu,cpuacct/box/cpu.cfs_quota_us", "300000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/box/cpu.cfs_period_us", "100000\n"}},
       3u},
      {"v1, no quota (-1), beside a v2 tree without the cpu controller",
       {{"proc/self/cgroup", "1:cpu:/\n0::/\n"},
        {"proc/self/mountinfo", kV1Mount + kV2Mount},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v1 mounted at a container's own group",
       {{"proc/self/cgroup", "3:cpu:/docker/c1/inner\n"},
        {"proc/self/mountinfo", "32 31 0:29 /docker/c1 /sys/fs/cgroup/cpu ro - cgroup cgroup rw,cpu\n"},
        {"sys/fs/cgroup/cpu/inner/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu/inner/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "200000\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       2u},
      {"no cgroup information", {}, std::nullopt},
      {"unreadable quota", {{"proc/self/cgroup", "0::/\n"}, {"proc/self/mountinfo", kV2Mount},
                            {"sys/fs/cgroup/cpu.max", "lots 100000\n"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    Tree tree(c.files);
    EXPECT_EQ(cgroup_limit(tree.root()), c.limit) << c.what;
  }
}

// The CPUs of the process's own mask, in order.
std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) cpus.push_back(i);
  }
  return cpus;
}

// As under `taskset`: a thread allowed fewer CPUs counts only those (or the
// quota, when one is set and smaller).
TEST(Processors, AnAffinityMaskLimitsTheCount) {
  const std::vector<int> cpus = allowed_cpus();
  ASSERT_FALSE(cpus.empty());
  const auto quota = cgroup_limit();
  for (size_t k : {size_t{1}, std::min<size_t>(4, cpus.size()), cpus.size()}) {
    unsigned seen = 0;
    std::thread pinned([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (size_t i = 0; i < k; ++i) CPU_SET(cpus[i], &set);
      ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof set, &set), 0);
      seen = available();
    });
    pinned.join();
    EXPECT_EQ(seen, quota ? std::min<unsigned>(unsigned(k), *quota) : unsigned(k)) << k << " CPUs";
  }
}

}  // namespace
}  // namespace qorl::processors
