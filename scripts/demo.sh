#!/usr/bin/env bash
# Runs the suite's main jobs on small examples shipped in the tree or made on the spot.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build}"
bin="$build/bin"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

echo "== ply2klmesh: a PLY mesh of six coloured quads to .klmesh, then its listing"
"$bin/ply2klmesh" "$root/meshimport/examples/cube.ply" "$work/cube.klmesh"
"$bin/ply2klmesh" "$work/cube.klmesh" -info

echo
echo "== ply2klmesh: an OBJ box with texture coordinates, normals and two materials of its .mtl"
"$bin/ply2klmesh" "$root/meshimport/examples/box.obj" "$work/box.klmesh" -previewType face_sampling
"$bin/ply2klmesh" "$work/box.klmesh" -info

echo
echo "== ply2klmesh: an Alembic archive (an animated mesh under a moving transform), listed and converted"
"$bin/ply2klmesh" "$root/alembic/tests/data/polymesh_anim.abc" -info
"$bin/ply2klmesh" "$root/alembic/tests/data/polymesh_anim.abc" "$work/anim.klmesh"
"$bin/ply2klmesh" "$work/anim.klmesh" -info

echo
echo "== klimg2exr: a render image with 8 channels, its contents, to OpenEXR, then the EXR header"
"$bin/klimg_sample" "$work/demo.klimg" -size 320 240 -channels 8
"$bin/klimg2exr" "$work/demo.klimg" -info
"$bin/klimg2exr" "$work/demo.klimg" "$work/demo.exr" -half -compression piz
exrheader "$work/demo.exr"

echo
echo "== kdenoise: a noisy 240 x 180 render with its render elements, denoised on the processor"
/usr/bin/python3 "$root/tools/kdenoise/sample/denoise_demo.py" "$bin/kdenoise" "$work" 240 180

echo
echo "== lenscal's engine: a two-entry .kllens profile, the parameters for 47 mm, one pixel corrected"
cat > "$work/zoom.kllens" <<'KLLENS'
version 0.2
# Calibration photo #0 begin
calibrationPhotoFile=wide.jpg
focalLength=24.000
k0=0.9800000
k1=-0.1500000
k2=0.0400000
squeeze=1.0000000
lambda_x=0.0000000
lambda_y=0.0000000
flags=1
# Calibration photo #0 end

# Calibration photo #1 begin
calibrationPhotoFile=tele.jpg
focalLength=70.000
k0=1.0000000
k1=0.0500000
k2=-0.0100000
squeeze=1.0000000
lambda_x=0.0000000
lambda_y=0.0000000
flags=1
# Calibration photo #1 end
KLLENS
echo "k0 k1 k2 squeeze lambda_x lambda_y at 47 mm:"
"$bin/lensprobe" select "$work/zoom.kllens" 47
echo "pixel (100, 80) of a 4000 x 3000 photo, corrected at 24 mm:"
"$bin/lensprobe" map 0.98 -0.15 0.04 1 0 0 4000 3000 undistort 100 80
echo "a chart photo through a barrel lens (k1/k0 0.06, k2/k0 0.02) analysed: k0 k1 k2 squeeze lambda_x lambda_y,"
echo "then centre distance (% of a cell), perspective (%), axis angle and rotation (degrees):"
"$bin/lensprobe" analyze "$root/tools/lenscal/tests/data/chart_barrel.jpg" | tee "$work/fit.txt"
awk '{ printf "version 0.2\n# Calibration photo #0 begin\ncalibrationPhotoFile=chart_barrel.jpg\nfocalLength=50.000\n"
       printf "k0=%.7f\nk1=%.7f\nk2=%.7f\nsqueeze=%.7f\nlambda_x=%.7f\nlambda_y=%.7f\nflags=1\n# Calibration photo #0 end\n", \
              $1, $2, $3, $4, $5, $6 }' "$work/fit.txt" > "$work/chart.kllens"
echo "the chart photo corrected through its own fit (straight lines again), then its EXIF data:"
"$bin/lensprobe" correct "$work/chart.kllens" 50 1 1 "$root/tools/lenscal/tests/data/chart_barrel.jpg" "$work/chart_corrected.png"
"$bin/lensprobe" analyze "$work/chart_corrected.png" || true
"$bin/lensprobe" exif /usr/share/gocode/src/github.com/rwcarlsen/goexif/exif/samples/has-lens-info.jpg 2> /dev/null | head -3 || true
echo "the chart photo corrected as a batch of one (35 mm EXIF focal length first), written as a 16-bit PNG:"
"$bin/lensprobe" batch "$work/chart.kllens" "$work" --format 1 --png-bits 16 "$root/tools/lenscal/tests/data/chart_barrel.jpg"
echo "the printable chart for a 4:3 camera (cells across and up):"
"$bin/lensprobe" chart 4:3 "$work/chart_4x3.ps"

echo
echo "== lenscal: the window program on that profile (a screenshot of its main window, then closed)"
# Started on the display, or on a virtual one when there is none; its settings go to a scratch home.
lenscal_window() {
  HOME="$work" "$bin/lenscal" -load "$work/chart.kllens" &
  local pid=$! wid
  wid=$(timeout 30 xdotool search --sync --name '^Marvane lenscal tool$' | head -1)
  sleep 1
  import -window "$wid" "$work/lenscal_main.png"
  xdotool windowfocus --sync "$wid" 2> /dev/null || true
  xdotool key ctrl+q
  wait "$pid"
  identify "$work/lenscal_main.png"
}
if [[ -n "${DISPLAY:-}" ]]; then
  lenscal_window
else
  export bin work
  xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" bash -c "$(declare -f lenscal_window); lenscal_window"
fi

echo
echo "== bitmap library: a studio light of blender-data loaded and saved as PNG, JPEG and EXR"
src=/usr/share/blender/datafiles/studiolights/world/sunset.exr
[[ -f "$src" ]] || src=/usr/lib/python3/dist-packages/skimage/data/astronaut.png
for ext in png jpg exr; do
  "$bin/image_dump" -save "$work/bitmap.$ext" "$src" > /dev/null
  iinfo -v "$work/bitmap.$ext" > "$work/bitmap.info"
  head -4 "$work/bitmap.info"
done
echo "the same picture through the image writer (writeImage, colour and alpha in one file) in every writable format:"
for ext in png bmp tga hdr sgi jpg exr pic tif; do
  "$bin/image_dump" -write "$work/written.$ext" "$src" -flags 2 > /dev/null
  iinfo "$work/written.$ext"
done

echo
echo "== libkelocefapi.so: a host starts the bridge, the interface application stand-in edits a material, the host renders it"
cat > "$work/ui-script" <<UISCRIPT
{"msgName":"newScene","msgArgs":["demo"]}
{"msgName":"createPlugin","msgArgs":["MtlSingleBRDF","/Red"]}
{"msgName":"setParam","msgArgs":["/Red/KeloBRDF","diffuse","Color(0.8, 0.1, 0.1)"]}
{"msgName":"getPlugin","msgArgs":["/Red/KeloBRDF"]}
{"msgName":"saveKLMat","msgArgs":["/Red","$work/red.klmat"]}
{"msgName":"demoFinished","msgArgs":[]}
UISCRIPT
XDG_DATA_HOME="$work/data" KELO_FAKEUI_SCRIPT="$work/ui-script" KELO_FAKEUI_LOG="$work/ui.log" \
  "$bin/kelocef_demo_host" "$(cd "$bin" && pwd)" "$work/scene.dump" demoFinished
echo "the interface application's log (its requests and the bridge's replies, then the bridge's actions):"
python3 - "$work/ui.log" <<'SHOWLOG'
import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    entry = json.loads(line)
    if "request" in entry:
        text = "  %s %s -> %s %s" % (entry["request"]["msgName"], json.dumps(entry["request"]["msgArgs"]),
                                      entry["reply"]["msgName"], json.dumps(entry["reply"]["msgArgs"]))
    elif "action" in entry:
        text = "  action %s %s" % (entry["action"]["msgName"], json.dumps(entry["action"]["msgArgs"]))
    else:
        continue
    print(text if len(text) <= 160 else text[:157] + "...")
SHOWLOG
echo "the material file, through xmllint --format (its first of $(grep -c '<Asset ' "$work/red.klmat") assets):"
# Formatted into a file first: head closing the pipe early would fail the demo under pipefail.
xmllint --format "$work/red.klmat" > "$work/red.xml"
head -n 24 "$work/red.xml"
echo "the renderer's scene after KeloCef_sceneSetupLumkitRender:"
cat "$work/scene.dump"

echo
echo "== kelodr_check: the status of a stand-in render server on a free loopback port"
python3 "$root/platform/dr-server/dr_server.py" --behaviour revision > "$work/drserver.txt" &
server=$!
for _ in $(seq 50); do [[ -s "$work/drserver.txt" ]] && break; sleep 0.1; done
port="$(awk '{print $2}' "$work/drserver.txt")"
echo "kelodr_check -host=127.0.0.1 -port=$port"
"$bin/kelodr_check" -host=127.0.0.1 -port="$port"
wait "$server"

echo
echo "== KfS2017: the host plug-in loaded into plain ruby, started against the stand-ins"
[[ -f "$bin/KfS2017".so ]]
mkdir -p "$work/plugin"
ruby -I "$bin" -I "$bin/host-api" "$root/plugin/examples/plugin_demo.rb" "$work/plugin"

echo
echo "== KfS2017: the whole road: a host model parsed, exported with a scene, rendered, its scene file written"
mkdir -p "$work/road"
ruby -I "$bin" -I "$bin/host-api" "$root/plugin/examples/road_demo.rb" "$work/road"
echo "the chair's proxy mesh file, listed by ply2klmesh:"
"$bin/ply2klmesh" "$work/road/chair.klmesh" -info
