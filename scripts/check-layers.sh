#!/usr/bin/env bash
# Fails when an include runs up the layers of src/:
#   common  <  platform (the Shell port and OS helpers)
#           <  instance, plctl, session, telemetry (the core subsystems)
#           <  app (the launcher's own logic)
# The shells (platform/gtk, platform/headless) sit on the core beside app and
# never include it; only the entry points (the main.cpp files) join the two.
# GTK, GDK, WebKit and the indicator library are included by platform/gtk
# alone.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root/src"

# The layer of a file or of an included path, as a number; shells are 9.
layer_of() {
  case "$1" in
    common/*) echo 0 ;;
    platform/gtk/* | platform/headless/*) echo 9 ;;
    platform/*) echo 1 ;;
    instance/* | plctl/* | session/* | telemetry/*) echo 2 ;;
    app/*) echo 3 ;;
    *) echo -1 ;;
  esac
}

status=0
report() {
  echo "layering: $1"
  status=1
}

while IFS= read -r file; do
  from=$(layer_of "$file")
  [[ $file == main.cpp || $file == */main.cpp ]] && from=entry
  while IFS=: read -r line text; do
    if [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]]; then
      target=${BASH_REMATCH[1]}
      to=$(layer_of "$target")
      [[ $from == entry || $to == -1 ]] && continue
      if [[ $from == 9 ]]; then
        # A shell may use the layers below app, and only its own folders.
        if [[ $to == 3 ]] || { [[ $to == 9 ]] && [[ $(cut -d/ -f1-2 <<<"$target") != $(cut -d/ -f1-2 <<<"$file") ]]; }; then
          report "$file:$line includes $target"
        fi
      elif ((to > from)); then
        report "$file:$line includes $target"
      fi
    elif [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\<(gtk|gdk|webkit2|JavaScriptCore|libayatana-appindicator)/ ]]; then
      [[ $file == platform/gtk/* ]] || report "$file:$line includes a desktop toolkit header"
    fi
  done < <(grep -n '#[[:space:]]*include' "$file")
done < <(find . -type f \( -name '*.h' -o -name '*.cpp' \) | sed 's#^\./##' | sort)

((status == 0)) && echo "layering: every include runs down"
exit $status
