#!/bin/sh
# The build lays out the bundle's folders 0755 whatever the umask, and mends
# folders that an earlier build made group-writable: the tool lookup skips
# such folders, and the bundled tools would not be found.
# Usage: bundle_layout_test.sh <cmake program> <BundleLayout.cmake>
set -eu
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
umask 002
mkdir -p "$root/old.app/tools/x86_64/bin"
chmod 0775 "$root/old.app/tools/x86_64/bin"
for bundle in new.app old.app; do
  "$1" -DTAMRISK_BUNDLE_DIR="$root/$bundle" -P "$2"
  for d in "" /tools /tools/x86_64 /tools/x86_64/bin /tools/x86_64/lib; do
    mode=$(stat -c %a "$root/$bundle$d")
    [ "$mode" = 755 ] || { echo "$bundle$d has mode $mode, not 755" >&2; exit 1; }
  done
done
