#!/usr/bin/env bash
# Builds the Debian package build/dist/dubloom_<version>_<arch>.deb from a Release build in
# build/release (Debian's hardening flags, no source or build path in the programs):
#   /usr/lib/dubloom/               the application root: dubloom, dubloom-console, dubloom-tool,
#                                   the separation engine module, frontend/desktop/ (the page),
#                                   exec/mac/ffmpeg and ffprobe (links to Debian's FFmpeg) and
#                                   assets/fonts/NotoSansCJK-Regular.ttc (link to fonts-noto-cjk)
#   /usr/bin/dubloom                a link to the program in the root
#   /usr/share/applications, metainfo, icons/hicolor, man/man1, doc/dubloom
# The dependencies are what dpkg-shlibdeps finds the programs and the engine linked against,
# plus FFmpeg and the font. The cloud stand-in is not packaged.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
scripts/install-deps.sh --package
scripts/install-node-deps.sh   # the page's QR encoder, frontend/desktop/vendor/

version=$(sed -n 's/^project(DubLoom VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)
build=build/release
dist=build/dist
work=$dist/package        # dpkg-shlibdeps wants debian/control and the files in debian/<package>
stage=$work/debian/dubloom
deb=$dist/dubloom_${version}_${arch}.deb
jobs=${DUBLOOM_JOBS:-$(nproc)}

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# Debian's hardening flags (all of them: bindnow too), source paths written relative in whatever
# debug data remains, and no library linked that nothing uses.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cflags="$(dpkg-buildflags --get CPPFLAGS) -ffile-prefix-map=$source_dir=."
ldflags="$(dpkg-buildflags --get LDFLAGS) -Wl,--as-needed"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDUBLOOM_BENCH=OFF "${launcher[@]}" \
  -DCMAKE_C_FLAGS="$(dpkg-buildflags --get CFLAGS) $cflags" \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $cflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" \
  -DCMAKE_MODULE_LINKER_FLAGS="$ldflags" >/dev/null
ninja -C "$build" -j "$jobs" dubloom dubloom-console dubloom-tool dubloom_separation_engine

rm -rf "$work" "$deb"
root=$stage/usr/lib/dubloom
share=$stage/usr/share
doc=$share/doc/dubloom
install -d "$root/exec/mac" "$root/assets/fonts" "$root/frontend" "$stage/usr/bin" "$doc" \
  "$share/applications" "$share/metainfo" "$share/man/man1" "$share/icons/hicolor/scalable/apps"

# Programs and the engine, stripped as dh_strip does.
for program in dubloom dubloom-console dubloom-tool; do
  install -m 0755 "$build/bin/$program" "$root/$program"
  strip --remove-section=.comment --remove-section=.note "$root/$program"
done
install -m 0644 "$build/lib/libdubloom_separation_engine.so" "$root/"
strip --remove-section=.comment --remove-section=.note --strip-unneeded "$root/libdubloom_separation_engine.so"
ln -s ../lib/dubloom/dubloom "$stage/usr/bin/dubloom"

# The page, and the tools and the font as links to Debian's copies.
cp -R frontend/desktop "$root/frontend/desktop"
find "$root/frontend" -type d -exec chmod 0755 {} + -o -type f -exec chmod 0644 {} +
ln -s ../../../../bin/ffmpeg "$root/exec/mac/ffmpeg"
ln -s ../../../../bin/ffprobe "$root/exec/mac/ffprobe"
ln -s ../../../../share/fonts/opentype/noto/NotoSansCJK-Regular.ttc "$root/assets/fonts/NotoSansCJK-Regular.ttc"

# Desktop integration.
date=$(date -u -d "@${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}" +%Y-%m-%d)
install -m 0644 packaging/linux/com.zq.DubLoom.desktop "$share/applications/"
sed -e "s/@VERSION@/$version/" -e "s/@DATE@/$date/" packaging/linux/com.zq.DubLoom.metainfo.xml \
  > "$share/metainfo/com.zq.DubLoom.metainfo.xml"
install -m 0644 packaging/linux/com.zq.DubLoom.svg "$share/icons/hicolor/scalable/apps/"
for size in 16 24 32 48 64 128 256 512; do
  install -d "$share/icons/hicolor/${size}x${size}/apps"
  rsvg-convert -w "$size" -h "$size" packaging/linux/com.zq.DubLoom.svg -o "$share/icons/hicolor/${size}x${size}/apps/com.zq.DubLoom.png"
done
sed "s/@VERSION@/$version/" packaging/linux/dubloom.1 | gzip -9n > "$share/man/man1/dubloom.1.gz"
install -m 0644 packaging/linux/copyright "$doc/copyright"
install -D -m 0644 packaging/linux/lintian-overrides "$share/lintian/overrides/dubloom"
sed -e "s/@VERSION@/$version/" -e "s/@DATE@/$(date -u -R -d "$date")/" packaging/linux/changelog | gzip -9n > "$doc/changelog.gz"
chmod 0644 "$share/man/man1/dubloom.1.gz" "$doc/changelog.gz" "$share/metainfo/com.zq.DubLoom.metainfo.xml" \
  "$share"/icons/hicolor/*/apps/*

# What the programs and the engine really link (the staging tree must look like a package's).
install -d -m 0755 "$stage/DEBIAN"
printf 'Source: dubloom\n\nPackage: dubloom\nArchitecture: any\n' > "$work/debian/control"
shlibs=$(cd "$work" && dpkg-shlibdeps -O debian/dubloom/usr/lib/dubloom/{dubloom,dubloom-console,dubloom-tool,libdubloom_separation_engine.so} |
         sed -n 's/^shlibs:Depends=//p')

installed_size=$(du -sk --apparent-size "$stage" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@INSTALLED_SIZE@/$installed_size/" \
    -e "s/@SHLIBS@/$shlibs/" packaging/linux/control > "$stage/DEBIAN/control"
(cd "$stage" && find usr -type f -print0 | sort -z | xargs -0 md5sum) > "$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null

# The desktop's and Debian's validators: any error or warning fails the build.
desktop-file-validate "$share/applications/com.zq.DubLoom.desktop"
appstreamcli validate --no-net "$share/metainfo/com.zq.DubLoom.metainfo.xml" >/dev/null ||
  appstreamcli validate --no-net --explain "$share/metainfo/com.zq.DubLoom.metainfo.xml"
lintian --fail-on error,warning "$deb" 2> >(grep -v 'running with root privileges' >&2)
echo "$deb"
