#!/usr/bin/env bash
# Fails when a source file includes a header from a floor above its own. The floors, top first:
# launch, command_center, app, commands, engine, platform, inference.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
floors=(launch command_center app commands engine platform inference)
status=0
for ((i = 1; i < ${#floors[@]}; i++)); do
  above=$(IFS='|'; echo "${floors[*]:0:i}")
  if found=$(grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]+\"(src/)?($above)/" \
               "$root/src/${floors[i]}"); then
    echo "Includes that run back up from src/${floors[i]}/:"
    echo "$found"
    status=1
  fi
done
exit $status
