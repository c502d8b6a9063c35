#!/usr/bin/env bash
# Decode throughput of the bitmap library against OpenImageIO on the same
# files in the same run: large images (4096 x 4096) made from a real one
# (an EXR studio light of blender-data, scaled up), as 8- and 16-bit PNG,
# baseline and progressive JPEG, half and float EXR in ZIP and PIZ, and the
# library's own codecs: BMP, TGA (raw and run-length), SGI (verbatim and
# run-length), Radiance HDR (run-length) and Softimage PIC (written by our
# own writer: no other tool here writes it), TIFF (uncompressed, LZW, zip;
# strips and tiles; 8/16-bit and float), DDS (DXT1, DXT5, uncompressed) and
# Photoshop (merged image, run-length, 8 and 16 bits, written by ImageMagick).
# Our side is image_dump -bench (LoadImageFileSimple into a plain image),
# OpenImageIO's is ImageInput.read_image into memory in its native type
# (python3-openimageio, with the Debian interpreter). Both report the
# fastest of IMAGE_BENCH_RUNS loads (default 3); MB/s count the decoded
# pixels as the file stores them (width x height x channels x sample bytes).
# Both use one thread for EXR decoding (ours KELO_NUM_THREADS=1, which decodes on
# the calling thread; OIIO threads 1 and exr_threads -1, which does the same: its
# exr_threads 1 is a pool of one thread that every block is handed over to, 5 %
# slower); the EXR files are then read again with every processor on both sides
# (ours as the programs run by default, OIIO with threads and exr_threads 0). Images are kept under
# $KELO_BUILD_DIR/bench-data. Each format with a goal says whether it is met;
# for TIFF the floor follows (bench-tools/tiff_read_floor): libtiff's own
# decoding of the same file, alone and with a copy into a fresh picture (from
# the heap, and taken as our images take theirs), since both sides call the
# same libtiff and return a picture of the same size. Our destination takes
# its storage as the tools' images do (huge pages where the kernel offers
# them); OpenImageIO's is its own.
set -euo pipefail
build="${KELO_BUILD_DIR:?set KELO_BUILD_DIR to the build folder}"
source "$(dirname "$0")/machine.sh"
print_machine "$build"
dump="$build/bin/image_dump"
[[ -x "$dump" ]] || { echo "image_decode_bench: $dump is not built" >&2; exit 1; }
for tool in oiiotool cjpeg convert; do
  command -v "$tool" > /dev/null || { echo "image_decode_bench: $tool not installed" >&2; exit 1; }
done
source_exr=/usr/share/blender/datafiles/studiolights/world/forest.exr
[[ -f "$source_exr" ]] || { echo "image_decode_bench: $source_exr missing (blender-data)" >&2; exit 1; }
runs="${IMAGE_BENCH_RUNS:-3}"
size="${IMAGE_BENCH_SIZE:-4096}"
data="$build/bench-data/images-$size"
mkdir -p "$data"

make_images() {
  local base="$data/base.exr"
  oiiotool "$source_exr" --resize "${size}x${size}" --ch R,G,B,A=1.0 -d float -o "$base"
  oiiotool "$base" --colorconvert linear sRGB -d uint8 -o "$data/png8.png"
  oiiotool "$base" --colorconvert linear sRGB -d uint16 -o "$data/png16.png"
  oiiotool "$data/png8.png" --ch R,G,B -o "$data/rgb.ppm"
  cjpeg -quality 90 "$data/rgb.ppm" > "$data/jpeg_baseline.jpg"
  cjpeg -quality 90 -progressive "$data/rgb.ppm" > "$data/jpeg_progressive.jpg"
  for depth in half float; do
    for compression in zip piz; do
      oiiotool "$base" -d "$depth" --compression "$compression" -o "$data/exr_${depth}_${compression}.exr"
    done
  done
  rm -f "$data/rgb.ppm" "$base"
  touch "$data/.done"
}
make_codec_images() {
  local png="$data/png8.png"
  oiiotool "$png" --ch R,G,B -o "$data/bmp24.bmp"
  convert "$png" -compress None "$data/tga_raw.tga"
  convert "$png" -compress RLE "$data/tga_rle.tga"
  convert "$png" -depth 8 -compress None "$data/sgi_verbatim.sgi"
  convert "$png" -depth 8 -compress RLE "$data/sgi_rle.sgi"
  oiiotool "$source_exr" --resize "${size}x${size}" --ch R,G,B -d float -o "$data/hdr_rle.hdr"
  "$dump" -save "$data/pic_rle.pic" "$png" > /dev/null
  touch "$data/.codecs-done"
}

make_tiff_dds_images() {
  local png="$data/png8.png"
  oiiotool "$png" --compression none -o "$data/tiff8_none.tif"
  oiiotool "$png" --compression lzw -o "$data/tiff8_lzw.tif"
  oiiotool "$png" --compression zip -o "$data/tiff8_zip.tif"
  oiiotool "$png" --compression zip --tile 64 64 -o "$data/tiff8_zip_tiles.tif"
  oiiotool "$data/png16.png" --compression lzw -o "$data/tiff16_lzw.tif"
  oiiotool "$source_exr" --resize "${size}x${size}" --ch R,G,B -d float --compression zip -o "$data/tiff_float_zip.tif"
  convert "$png" -define dds:compression=dxt1 -define dds:mipmaps=0 "$data/dds_dxt1.dds"
  convert "$png" -define dds:compression=dxt5 -define dds:mipmaps=0 "$data/dds_dxt5.dds"
  convert "$png" -define dds:compression=none -define dds:mipmaps=0 "$data/dds_none.dds"
  touch "$data/.tiff-dds-done"
}
make_psd_images() {
  convert "$data/png8.png" -alpha off -compress RLE "$data/psd8_rle.psd"
  convert "$data/png16.png" -alpha off -depth 16 -compress RLE "$data/psd16_rle.psd"
  touch "$data/.psd-done"
}
if [[ ! -f "$data/.done" ]]; then
  echo "making ${size} x ${size} images under $data ..."
  make_images
fi
if [[ ! -f "$data/.codecs-done" ]]; then
  echo "making ${size} x ${size} BMP, TGA, SGI, HDR and PIC images under $data ..."
  make_codec_images
fi
if [[ ! -f "$data/.psd-done" ]]; then
  echo "making ${size} x ${size} Photoshop images under $data ..."
  make_psd_images
fi
if [[ ! -f "$data/.tiff-dds-done" ]]; then
  echo "making ${size} x ${size} TIFF and DDS images under $data ..."
  make_tiff_dds_images
fi

# The formats with a throughput goal against OpenImageIO (ours/OIIO at least 1.0).
goal_formats=" hdr_rle tiff8_none tiff8_lzw tiff8_zip tiff8_zip_tiles tiff16_lzw tiff_float_zip psd8_rle psd16_rle "
goals=()
floor="$build/bench-tools/tiff_read_floor"

# OpenImageIO's fastest of RUNS loads of FILE with THREADS threads (0: every processor)
# and EXR_THREADS for OpenEXR (-1: none beside the calling thread), and the bytes of its
# pixels.
oiio_load() { # FILE RUNS THREADS EXR_THREADS
  /usr/bin/python3 - "$@" <<'PY'
import sys, time
import OpenImageIO as oiio
path, runs, threads, exr_threads = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
oiio.attribute("threads", threads)
oiio.attribute("exr_threads", exr_threads)
best = 1e30
for _ in range(runs):
    t0 = time.perf_counter()
    inp = oiio.ImageInput.open(path)
    pixels = inp.read_image(oiio.UNKNOWN)  # the native type, no conversion
    inp.close()
    best = min(best, time.perf_counter() - t0)
desc = oiio.ImageInput.open(path).spec()
print(best, desc.image_bytes())
PY
}

printf 'image_decode_bench: %s x %s, best of %s loads, OIIO on one thread (threads 1, exr_threads -1)\n' "$size" "$size" "$runs"
printf '  %-22s %12s %12s %8s\n' format "ours MB/s" "OIIO MB/s" "ours/OIIO"
for file in png8.png png16.png jpeg_baseline.jpg jpeg_progressive.jpg exr_half_zip.exr exr_half_piz.exr \
            exr_float_zip.exr exr_float_piz.exr bmp24.bmp tga_raw.tga tga_rle.tga sgi_verbatim.sgi sgi_rle.sgi \
            hdr_rle.hdr pic_rle.pic tiff8_none.tif tiff8_lzw.tif tiff8_zip.tif tiff8_zip_tiles.tif tiff16_lzw.tif \
            tiff_float_zip.tif dds_dxt1.dds dds_dxt5.dds dds_none.dds psd8_rle.psd psd16_rle.psd; do
  path="$data/$file"
  ours=$(KELO_NUM_THREADS=1 "$dump" -bench "$runs" "$path")
  read -r theirs bytes < <(oiio_load "$path" "$runs" 1 -1)
  name="${file%.*}"

  awk -v f="$name" -v o="$ours" -v t="$theirs" -v b="$bytes" \
    'BEGIN { printf "  %-22s %12.1f %12.1f %8.2f\n", f, b / o / 1e6, b / t / 1e6, t / o }'
  if [[ "$goal_formats" == *" $name "* ]]; then
    goals+=("$(awk -v f="$name" -v o="$ours" -v t="$theirs" \
      'BEGIN { r = t / o; printf "  %-22s goal: ratio >= 1.0: %s (%.2f)", f, (r >= 1.0 ? "met" : "NOT met"), r }')")
    if [[ "$file" == *.tif && -x "$floor" ]]; then
      read -r decode copied paged < <("$floor" "$runs" "$path")
      goals+=("$(awk -v o="$ours" -v t="$theirs" -v d="$decode" -v c="$copied" -v p="$paged" \
        'BEGIN { printf "  %-22s floor: libtiff decoding %.3f s, with a fresh picture %.3f s (heap) or %.3f s (huge pages); ours %.3f s, OIIO %.3f s", "", d, c, p, o, t }')")
    fi
  fi
done
printf 'EXR with every processor (%s): ours as the programs run by default, OIIO threads and exr_threads 0\n' "$(nproc)"
printf '  %-22s %12s %12s %8s\n' format "ours MB/s" "OIIO MB/s" "ours/OIIO"
for file in exr_half_zip.exr exr_half_piz.exr exr_float_zip.exr exr_float_piz.exr; do
  path="$data/$file"
  ours=$("$dump" -bench "$runs" "$path")
  read -r theirs bytes < <(oiio_load "$path" "$runs" 0 0)
  awk -v f="${file%.*}" -v o="$ours" -v t="$theirs" -v b="$bytes" \
    'BEGIN { printf "  %-22s %12.1f %12.1f %8.2f\n", f, b / o / 1e6, b / t / 1e6, t / o }'
done
echo "goals (ours/OIIO throughput):"
printf '%s\n' "${goals[@]}"
