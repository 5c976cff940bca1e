#!/bin/bash
# Installs or removes the virtual-microphone driver. The program runs it as root through its privileged
# runner: install-virtual-mic.sh BUNDLE installs BUNDLE as Tolvex.driver in the HAL plug-in folder;
# install-virtual-mic.sh --uninstall removes it. Work entries in the plug-in folder are named
# ".tolvex.install.*" and are gone when the script ends. The plug-in folder lies under TOLVEX_HOME when set.
set -euo pipefail

hal_dir="${TOLVEX_HOME:-}/Library/Audio/Plug-Ins/HAL"
dest="$hal_dir/Tolvex.driver"

die() {
  printf 'install-virtual-mic: %s\n' "$*" >&2
  exit 1
}

[[ $# -eq 1 ]] || die "expected one argument: the driver bundle or --uninstall"

if [[ $1 == --uninstall ]]; then
  rm -rf -- "$dest" || die "could not remove $dest"
  exit 0
fi

bundle=$1
[[ -d $bundle && $(basename -- "$bundle") == Tolvex.driver ]] || die "not a driver bundle: $bundle"
[[ -f $bundle/Contents/Info.plist ]] || die "the bundle has no Contents/Info.plist: $bundle"

mkdir -p -- "$hal_dir" || die "could not create $hal_dir"
work=$(mktemp -d "$hal_dir/.tolvex.install.XXXXXX") || die "could not create a work folder in $hal_dir"
trap 'rm -rf -- "$work"' EXIT

# The new bundle is copied next to its place first and then moved in, so the audio service never loads a
# half-copied driver.
cp -R -- "$bundle" "$work/Tolvex.driver" || die "could not copy $bundle"
chmod -R go-w -- "$work/Tolvex.driver" || die "could not set the bundle's permissions"
if [[ -e $dest ]]; then
  mv -- "$dest" "$work/previous.driver" || die "could not move the installed driver aside"
fi
mv -- "$work/Tolvex.driver" "$dest" || die "could not move the driver into $hal_dir"
