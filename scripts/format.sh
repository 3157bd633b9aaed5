#!/usr/bin/env bash
# Formats the C and C++ sources with the project's .clang-format and the
# panel's TypeScript and scripts with prettier (ui/.prettierrc), or with
# "check" only reports the files that would change.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h')
# The panel's sources, as paths inside ui/.
mapfile -t panel < <(git -C ui ls-files '*.ts' '*.tsx' '*.mjs')

# prettier is one of the panel's locked npm packages.
if [[ ! -d ui/node_modules || ui/package-lock.json -nt ui/node_modules/.package-lock.json ]]; then
  (cd ui && npm ci --no-audit --no-fund --loglevel=error)
fi
prettier() { (cd ui && npx --no-install prettier --log-level warn "$@"); }

if [[ ${1:-} == check ]]; then
  failed=0
  clang-format --dry-run --Werror "${files[@]}" || failed=1
  prettier --check "${panel[@]}" || failed=1
  if ((failed)); then
    echo "format: run scripts/format.sh (make format) to format the files above" >&2
    exit 1
  fi
  echo "format: ${#files[@]} files as .clang-format has them, ${#panel[@]} as ui/.prettierrc has them"
else
  clang-format -i "${files[@]}"
  prettier --write "${panel[@]}"
fi
