#!/usr/bin/env bash
# Links the shipped resources of a source-tree run to Debian's copies: the FFmpeg tools
# under exec/mac/<arch>/ and the subtitle font under assets/fonts/. Nothing here is committed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
arch=$(uname -m)
mkdir -p "$root/exec/mac/$arch" "$root/assets/fonts"
for tool in ffmpeg ffprobe; do
  target=$(command -v "$tool")
  ln -sfn "$target" "$root/exec/mac/$arch/$tool"
done
font=/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc
[ -f "$font" ] && ln -sfn "$font" "$root/assets/fonts/NotoSansCJK-Regular.ttc"
exit 0
