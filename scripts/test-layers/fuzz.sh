#!/usr/bin/env bash
# Builds the fuzz targets and replays every seed and reproducer under the
# sanitizers: a reader that crashes, hangs or breaks a property fails the layer.
set -euo pipefail
exec bash "$(dirname "$0")/../fuzz.sh" replay
