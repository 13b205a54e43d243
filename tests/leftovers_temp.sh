#!/usr/bin/env bash
# tests/leftovers_temp.sh SOURCE: the suite's leftovers check counts whatever is still in the
# temporary folder the run gave its programs, files and folders alike, and names it; an empty
# one adds nothing.
set -u
tool="$1/tools/leftovers.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
temp="$work/temp"   # stands for the run's temporary folder
mkdir "$temp" "$temp/left-folder" || exit 1
: >"$temp/left-file"
"$tool" list >"$work/before" || exit 1
if "$tool" check "$work/before" "" "" "$temp" 2>"$work/report"; then
  echo "the check passed with entries left in the temporary folder"
  exit 1
fi
for item in left-folder left-file; do
  if ! grep -qxF "  temp $item" "$work/report"; then
    echo "the check did not name $item:"
    cat "$work/report"
    exit 1
  fi
done
rm -r "$temp/left-folder" "$temp/left-file"
# Other tests' items may still make the check fail: only this probe's are looked for.
if ! "$tool" check "$work/before" "" "" "$temp" 2>"$work/report" && grep -qF "  temp " "$work/report"; then
  echo "the check named entries of an empty temporary folder:"
  cat "$work/report"
  exit 1
fi
echo ok
