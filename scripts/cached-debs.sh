#!/usr/bin/env bash
# The Debian packages of this tree as it is now, kept in DIR between runs:
# built by build-deb.sh only when DIR holds none, or holds those of another
# tree. The tree is known by a hash of the files build-deb.sh builds from
# (what git tracks and new files it does not ignore, as they are now);
# outside a git tree they are built every time.
#
#   cached-debs.sh DIR   prints the .deb paths, one a line; exit non-zero
#                        when the build failed (DIR then holds no packages)
set -euo pipefail
[[ $# -eq 1 ]] || { echo "usage: cached-debs.sh DIR" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
key=
if git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
  key=$(cd "$root" && git ls-files -z --cached --others --exclude-standard |
          xargs -0 -r sh -c 'for f; do [ -f "$f" ] && printf "%s\0" "$f"; done' sh |
          xargs -0 -r sha256sum | sha256sum | cut -d' ' -f1)
fi
if [[ -n $key && $(cat "$dir/key" 2>/dev/null) == "$key" && -s $dir/debs ]]; then
  cat "$dir/debs"
  exit 0
fi
rm -rf "$dir"
mkdir -p "$dir"
bash "$root/scripts/build-deb.sh" "$dir" >"$dir/debs.new"
mv "$dir/debs.new" "$dir/debs"
[[ -z $key ]] || echo "$key" >"$dir/key"
cat "$dir/debs"
