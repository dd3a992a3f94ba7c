#!/usr/bin/env bash
# Renders the built-in pictures from their SVG sources with ffmpeg's librsvg
# decoder (Debian's ffmpeg has it; the text uses DejaVu Sans from
# fonts-dejavu-core). Run from anywhere; writes assets/logo.png and
# assets/defaultfiller.png.
set -euo pipefail
src=$(cd "$(dirname "$0")" && pwd)
out=$(dirname "$src")
render() {
  ffmpeg -hide_banner -loglevel error -y -f svg_pipe -i "$src/$1" \
    -frames:v 1 -pix_fmt "$3" -update 1 "$out/$2"
}
render logo.svg logo.png rgba
render defaultfiller.svg defaultfiller.png rgb24
