#pragma once

// How many processors this process may really use: the machine's core count overstates it under
// taskset, in a container or in a cgroup with a CPU quota, and a pool sized from it oversubscribes.

#include <string>
#include <string_view>

namespace korvel::tensor {

// The whole processors a cgroup v2 `cpu.max` text ("QUOTA PERIOD") allows, rounded up; 0 when it
// sets no limit ("max ...") or cannot be read as one.
unsigned cpusAllowedByQuota(std::string_view cpuMax);

// The same for cgroup v1's pair of files: `cpu.cfs_quota_us` ("-1" is no limit) over
// `cpu.cfs_period_us`, each one decimal number with an optional line end.
unsigned cpusAllowedByCfsQuota(std::string_view quotaUs, std::string_view periodUs);

// The tightest CPU quota of this process's cgroup and its ancestors, v2 (`cpu.max`) and v1 (the
// CFS files of the hierarchy that holds the cpu controller) alike; 0 when none is set. Every file
// is read below `root` ("" for the running system), so a prepared tree can stand in for it.
unsigned cgroupQuotaCpus(const std::string& root = {});

// The processors in this thread's affinity mask, lowered to cgroupQuotaCpus(); at least 1.
unsigned usableCpus();

} // namespace korvel::tensor
