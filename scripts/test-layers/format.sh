#!/usr/bin/env bash
# The C and C++ sources are formatted as .clang-format says, the panel's
# TypeScript and scripts as ui/.prettierrc says.
exec bash "$(dirname "$0")/../format.sh" check
