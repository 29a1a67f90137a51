#!/usr/bin/env bash
# Installs the data files Korvel ships without building them (fetched from the npm registry).
set -euo pipefail
# Nothing yet.
