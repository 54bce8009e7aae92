// How many processors this process may use: those its affinity mask allows,
// lowered to its cgroup's CPU quota where one is set (a container limited to
// two processors' worth of time on a large machine counts as two).
#pragma once

#include <filesystem>
#include <optional>

namespace qorl::processors {

// The count, for the calling thread (threads inherit the process's mask);
// 0 when the system cannot tell.
unsigned available();

// The CPU quota of this process's cgroup and of the groups above it (cgroup
// v2 cpu.max, v1 cpu.cfs_quota_us over cpu.cfs_period_us), the smallest, in
// whole processors and at least one; nothing when no quota is set or none can
// be read. `root` stands for "/" (tests hand in a tree of their own).
std::optional<unsigned> cgroup_limit(const std::filesystem::path& root = "/");

}  // namespace qorl::processors
