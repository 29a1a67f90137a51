#pragma once

// How many processors this process may really use: the machine's core count overstates it under
// taskset, in a container or in a cgroup with a CPU quota, and a pool sized from it oversubscribes.

#include <string_view>

namespace korvel::tensor {

// The whole processors a cgroup v2 `cpu.max` text ("QUOTA PERIOD") allows, rounded up; 0 when it
// sets no limit ("max ...") or cannot be read as one.
unsigned cpusAllowedByQuota(std::string_view cpuMax);

// The processors in this thread's affinity mask, lowered to the tightest CPU quota of this
// process's cgroup and its ancestors; at least 1.
unsigned usableCpus();

} // namespace korvel::tensor
