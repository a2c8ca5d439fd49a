#!/usr/bin/env bash
# Builds the Debian packages (cmosctl, fwimage, cmos-peim-ia32) from this tree with
# dpkg-buildpackage, in a copy of the tree so that the tree stays clean.
#
#   build-deb.sh OUTDIR   leaves the .deb files (and the .buildinfo and
#                         .changes) in OUTDIR and prints the .deb paths, one
#                         a line; exit non-zero when the build failed
#
# The copy holds the files git tracks plus new ones not ignored, so
# uncommitted changes are built too. Build jobs: $CMOS_DEB_JOBS (default 4).
set -euo pipefail
[[ $# -eq 1 ]] || { echo "usage: build-deb.sh OUTDIR" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
work=$(mktemp -d "$out/.build-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
src=$work/cmos-peim
mkdir "$src"
if git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
  (cd "$root" && git ls-files -z --cached --others --exclude-standard |
     xargs -0 -r sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
     tar --null -T - -cf -) | tar -C "$src" -xf -
else
  tar -C "$root" --exclude=./build --exclude='./build-*' -cf - . | tar -C "$src" -xf -
fi
log=$work/build.log
if ! (cd "$src" && DEB_BUILD_OPTIONS="parallel=${CMOS_DEB_JOBS:-4} ${DEB_BUILD_OPTIONS:-}" \
        dpkg-buildpackage -b -us -uc) >"$log" 2>&1; then
  tail -n 60 "$log" >&2
  echo "build-deb.sh: dpkg-buildpackage failed (the last 60 lines above)" >&2
  exit 1
fi
for f in "$work"/*.deb "$work"/*.buildinfo "$work"/*.changes; do
  mv -f "$f" "$out/"
  case "$f" in *.deb) echo "$out/$(basename "$f")" ;; esac
done
