#!/usr/bin/env bash
# The C and C++ sources are formatted as .clang-format says.
exec bash "$(dirname "$0")/../format.sh" check
