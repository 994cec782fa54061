#!/bin/sh
# Gets the Debian kernel the QEMU guest boots: downloaded and unpacked, not installed.
# Leaves DIR/boot/vmlinuz-* (and, where it can, vmlinux-*, the same decompressed), or
# DIR/unavailable.txt saying why there is none. Always exits 0: without a kernel the
# tests skip, giving that reason.
set -u
dir=$1
mkdir -p "$dir"
ls "$dir"/boot/vmlinuz-* >/dev/null 2>&1 && exit 0

tmp=$(mktemp -d "$dir/download.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
unavailable() {
  echo "$*" >"$dir/unavailable.txt"
  echo "no guest kernel: $*"
  exit 0
}

command -v apt-get >/dev/null && command -v dpkg-deb >/dev/null ||
  unavailable "apt-get and dpkg-deb are needed to fetch Debian's kernel"
# The kernel the metapackage of this release points at, e.g. linux-image-6.1.0-59-amd64.
pkg=$(apt-cache depends linux-image-amd64 2>/dev/null |
      sed -n 's/^ *Depends: \(linux-image-[^ ]*-amd64\)$/\1/p' | head -n 1)
[ -n "$pkg" ] || unavailable "apt knows no linux-image-amd64 (apt-get update needed?)"
(cd "$tmp" && apt-get download "$pkg") >"$tmp/log" 2>&1 ||
  unavailable "apt-get download $pkg failed: $(grep -v '^W:' "$tmp/log" | tail -n 1)"
# Only the kernel image and its configuration: the modules are not needed.
dpkg-deb --fsys-tarfile "$tmp"/*.deb | tar -x -C "$tmp" --wildcards './boot/vmlinuz-*' './boot/config-*' ||
  unavailable "no /boot/vmlinuz-* in $pkg"
# Under TCG, decompressing the kernel takes longer than booting it: keep it
# decompressed too, an ELF QEMU starts directly when the kernel has a PVH entry.
image=$(ls "$tmp"/boot/vmlinuz-*)
elf="$tmp/boot/vmlinux-${image##*/vmlinuz-}"
at=$(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$image" 2>/dev/null | head -n 1 | cut -d: -f1)
if grep -qx 'CONFIG_PVH=y' "$tmp"/boot/config-* && [ -n "$at" ] && command -v xz >/dev/null; then
  tail -c +$((at + 1)) "$image" | xz -dcq >"$elf" 2>/dev/null  # ends in trailing data: no status
  [ "$(head -c 4 "$elf" | tr -d '\177')" = ELF ] || rm -f "$elf"
fi
mkdir -p "$dir/boot" || unavailable "cannot write $dir"
[ -f "$elf" ] && mv "$elf" "$dir/boot/"
mv "$image" "$dir/boot/" || unavailable "cannot write $dir"
rm -f "$dir/unavailable.txt"
echo "guest kernel: $(ls "$dir"/boot/vmlinu*)"
