#!/bin/sh
# Builds the offline world's Java 17 runtime archive: a jlink image of the JDK's own modules in one
# top folder, packed as a .tar.gz the way Adoptium ships its Linux runtimes.
# usage: make_runtime.sh JLINK MODULES WORK_DIR ARCHIVE
set -eu
jlink=$1 modules=$2 work=$3 archive=$4
top=jdk-17-world-jre
rm -rf "$work"
mkdir -p "$work"
"$jlink" --add-modules "$modules" --strip-debug --no-header-files --no-man-pages --compress=2 \
  --output "$work/$top"
tar --sort=name --owner=0 --group=0 --numeric-owner -C "$work" -cf - "$top" | gzip -n -6 > "$archive.tmp"
mv "$archive.tmp" "$archive"
