#!/usr/bin/env bash
# The EDK II tree the platform build test uses: Debian's own edk2 source
# package, the version that built the installed ovmf-ia32, fetched with
# `apt-get source` through a private apt state (a deb-src entry for each
# mirror and suite of the machine's Debian sources; the machine's apt
# configuration and lists are not touched), unpacked with Debian's patches by
# dpkg-source, and its BaseTools built. The tree is build/edk2/edk2-VERSION;
# build/edk2/current names it once it is complete. A tree already there for
# the same version is kept as it is.
#
#   edk2-source.sh [--dry-run]   (--dry-run: says what it would do)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dry_run=0
[[ ${1:-} == --dry-run ]] && dry_run=1

version=$(dpkg-query -W -f='${source:Version}' ovmf-ia32 2>/dev/null || true)
source_name=$(dpkg-query -W -f='${source:Package}' ovmf-ia32 2>/dev/null || true)
[[ -n $version && $source_name == edk2 ]] || {
  echo "edk2-source.sh: ovmf-ia32 is not installed, so the edk2 source version is unknown" >&2; exit 1; }
upstream=${version#*:}
upstream=${upstream%-*}
base=$root/build/edk2
tree=$base/edk2-$upstream
stamp=$base/current
if [[ $(cat "$stamp" 2>/dev/null) == "$version $tree" && -x $tree/BaseTools/Source/C/bin/GenFw ]]; then
  exit 0
fi
if ((dry_run)); then
  echo "edk2-source.sh would fetch and unpack edk2 $version into $tree and build its BaseTools"
  exit 0
fi

echo "fetching Debian's edk2 source $version into $tree"
mkdir -p "$base"
rm -f "$stamp"
apt_state=$base/apt
rm -rf "$apt_state"
mkdir -p "$apt_state/lists/partial" "$apt_state/cache/archives/partial" "$apt_state/download" "$apt_state/parts"
# deb-src twins of the machine's Debian entries, one-line and deb822 forms alike.
sources=$apt_state/sources.list
: >"$sources"
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [[ -f $file ]] || continue
  sed -n 's/^[[:space:]]*deb[[:space:]]\+\(.*debian.*\)$/deb-src \1/p' "$file" >>"$sources"
done
for file in /etc/apt/sources.list.d/*.sources; do
  [[ -f $file ]] || continue
  awk 'BEGIN { RS = ""; ORS = "\n\n" }
       /URIs:[^\n]*debian/ && /Types:[^\n]*deb/ { sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$file" \
    >"$apt_state/parts/$(basename "$file")"
done
apt_private=(apt-get -qq -o Dir::Etc::SourceList="$sources" -o Dir::Etc::SourceParts="$apt_state/parts"
             -o Dir::State::Lists="$apt_state/lists" -o Dir::Cache="$apt_state/cache"
             -o Dir::State::status=/var/lib/dpkg/status -o APT::Get::List-Cleanup=0 -o APT::Sandbox::User=root)
"${apt_private[@]}" update
(cd "$apt_state/download" && "${apt_private[@]}" source --download-only "edk2=$version")

work=$(mktemp -d "$base/unpack.XXXXXX")
trap 'rm -rf "$work"' EXIT
dsc=$(ls "$apt_state"/download/edk2_*.dsc)
dpkg-source --no-check -x "$dsc" "$work/edk2" >/dev/null
rm -rf "$tree"
mv "$work/edk2" "$tree"
rm -rf "$apt_state"
echo "building BaseTools in $tree"
make -C "$tree/BaseTools" -j"${EDK2_JOBS:-4}" PYTHON_COMMAND=python3 >"$base/basetools.log" 2>&1 || {
  tail -n 40 "$base/basetools.log" >&2; echo "edk2-source.sh: BaseTools did not build" >&2; exit 1; }
echo "$version $tree" >"$stamp"
echo "edk2 tree ready: $tree"
