#!/bin/bash
# Content packs end to end: the ordinary `tavrin` build, signed in through the keyring, against the fake
# cloud (store-install.json) and a loopback HTTP server of packs. Run inside with-keyring.sh.
#   install_acceptance.sh TAVRIN FAKE_CLOUD SCENARIO_DIR
set -euo pipefail

tavrin=$1 fake=$2 scenarios=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-install.XXXXXX")
fake_pid= http_pid= install_pid= lock_pid= run_pid= endless_pid=
cleanup() {
  for pid in $install_pid $run_pid; do kill -9 "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  [ -n "$lock_pid" ] && { exec 4>&- 2>/dev/null || true; kill "$lock_pid" 2>/dev/null || true; wait "$lock_pid" 2>/dev/null || true; }
  [ -n "$http_pid" ] && { kill "$http_pid" 2>/dev/null || true; wait "$http_pid" 2>/dev/null || true; }
  [ -n "$endless_pid" ] && { kill "$endless_pid" 2>/dev/null || true; wait "$endless_pid" 2>/dev/null || true; }
  [ -n "$fake_pid" ] && { exec 3>&- 2>/dev/null || true; kill "$fake_pid" 2>/dev/null || true; wait "$fake_pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT
. "$(dirname "$0")/../../../../testing/support/wait.sh"

fail() {
  echo "FAIL: $*" >&2
  echo "--- log" >&2; cat "$HOME"/.local/state/*/logs/* 2>/dev/null | tail -40 >&2 || true
  exit 1
}
expect_eq() { [ "$1" = "$2" ] || fail "$3: expected [$2], got [$1]"; }
expect_has() { printf '%s' "$1" | grep -qF -- "$2" || fail "$3: [$1] lacks [$2]"; }
T() { "$tavrin" "$@" 3>&-; }
export TAVRIN_APP_SOCKET="$work/app.sock" TAVRIN_BRIDGE_SOCKET="$work/bridge.sock" TAVRIN_DIALOG_ANSWER=

# ---- packs served on loopback
mkdir -p "$work/www" "$work/pack/content/Macros"
printf '{"id":"42","contents":[{"type":"macro"}]}' > "$work/pack/manifest.json"
printf 'macro' > "$work/pack/content/Macros/Lower.setting"
chmod 0777 "$work/pack/content/Macros/Lower.setting"  # a pack made by a careless packer
(cd "$work/pack" && zip -q -r "$work/www/macros.zip" manifest.json content)
printf 'cover' > "$work/www/cover.webp"
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$work/www" > "$work/http.out" 2> "$work/http.log" &
http_pid=$!
wait_output "$http_pid" has "$work/http.out" port || true
port=$(sed -n 's/.* port \([0-9]*\) .*/\1/p' "$work/http.out" | head -n1)
[ -n "$port" ] || fail "no HTTP port: $(cat "$work/http.out")"

# ---- a server whose packs never end: /endless.zip has no length, /announced.zip announces 1 GiB;
# each connection's byte count goes to endless.log once the client has gone; /stalled.zip sends half
# of what it announces and then nothing
cat > "$work/endless.py" <<'PY'
import socket, sys, threading
srv = socket.socket(); srv.bind(("127.0.0.1", 0)); srv.listen(8)
print(srv.getsockname()[1], flush=True)
log = open(sys.argv[1], "a")
def serve(c):
    head = b""
    while b"\r\n\r\n" not in head:
        got = c.recv(4096)
        if not got: return c.close()
        head += got
    if b"stalled" in head.split(b"\r\n")[0]:  # half of its body, then nothing until the client goes
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 4096\r\nConnection: close\r\n\r\n" + b"x" * 2048)
        c.recv(1)
        return c.close()
    length = b"Content-Length: 1073741824\r\n" if b"announced" in head.split(b"\r\n")[0] else b""
    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\n" + length + b"Connection: close\r\n\r\n")
    sent, chunk = 0, b"x" * 65536
    try:
        while sent < 8 << 30:
            c.sendall(chunk); sent += len(chunk)
    except OSError:
        pass
    log.write("%d\n" % sent); log.flush(); c.close()
while True:
    c, _ = srv.accept(); threading.Thread(target=serve, args=(c,), daemon=True).start()
PY
python3 -u "$work/endless.py" "$work/endless.log" > "$work/endless.out" 2>&1 &
endless_pid=$!
wait_output "$endless_pid" has_line "$work/endless.out" || true
eport=$(head -n1 "$work/endless.out")
[ -n "$eport" ] || fail "no endless server: $(cat "$work/endless.out")"

# ---- the fake cloud with the store's download addresses, and a refresh token in the keyring
sed -e "s/EPORT/$eport/g" -e "s/PORT/$port/g" "$scenarios/store-install.json" > "$work/scenario.json"
mkfifo "$work/fake.in"
"$fake" --scenario "$work/scenario.json" < "$work/fake.in" > "$work/fake.out" 2>&1 &
fake_pid=$!
exec 3> "$work/fake.in"
wait_output "$fake_pid" has_line "$work/fake.out" || true
export GRPC_SERVER_URL=$(head -n1 "$work/fake.out")
printf 'refresh-acct-1' | secret-tool store --label=tavrin service TavrinApp account refresh-token

# ---- install, as the user would (Resolve for Linux has made its user folder)
mkdir -p "$HOME/.local/share/DaVinciResolve"
T invoke store_install_purchased_product '{"productId":42,"skuId":7,"locationPreference":2}' > "$work/out" 2>&1 ||
  fail "install: $(cat "$work/out")"
product="$HOME/.local/share/DaVinciResolve/Fusion/Macros/studio/lower-thirds"
[ -f "$product/Lower.setting" ] || fail "no macro at $product: $(find "$HOME/.local/share/DaVinciResolve" 2>&1)"
db="$HOME/.local/share/app.tavrin.desktop/data.db"
expect_eq "$(sqlite3 "$db" 'select resource_type from installed_directories')" "macro" "installed_directories"
expect_eq "$(cat "$HOME/.cache/app.tavrin.desktop/covers/42.webp")" "cover" "cover"
expect_eq "$(T invoke store_is_product_installed '{"productId":42}')" "true" "installed"
expect_eq "$(stat -c %a "$product/Lower.setting")" "644" "mode of an installed file"

# ---- a slug that would climb: refused before any download
requests=$(grep -c 'GET' "$work/http.log" || true)
if out=$(T invoke store_install_purchased_product '{"productId":43,"skuId":7,"locationPreference":2}' 2>&1); then
  fail "a slug of ../x installed"
fi
expect_has "$out" '"kind":"invalidParameters"' "slug ../x"
expect_eq "$(grep -c 'GET' "$work/http.log" || true)" "$requests" "no request for ../x"

# ---- a download that runs past the size the store declared stops there; one that announces more is
# refused before its body. Nothing stays behind, and the program's memory (1 GiB allows for a sanitizer
# build) stays far below the 8 GiB stream.
: > "$work/endless.log"
for id in 44 45; do
  if /usr/bin/time -f 'peak %M' -o "$work/time.$id" "$tavrin" invoke store_install_purchased_product \
      "{\"productId\":$id,\"skuId\":7,\"locationPreference\":2}" > "$work/out" 2>&1 3>&-; then
    fail "a pack longer than declared installed: $(cat "$work/out")"
  fi
  expect_has "$(cat "$work/out")" "下载文件校验失败: the answer is longer than its declared size of 4096 bytes" \
    "pack $id past its declared size"
  peak=$(sed -n 's/^peak //p' "$work/time.$id")
  [ -n "$peak" ] && [ "$peak" -lt 1048576 ] || fail "pack $id: peak memory ${peak:-?} KiB"
  expect_eq "$(T invoke store_is_product_installed "{\"productId\":$id}")" "false" "pack $id recorded"
done
two_ended() { [ "$(wc -l < "$work/endless.log")" -ge 2 ]; }
wait_until two_ended || true
expect_eq "$(wc -l < "$work/endless.log")" "2" "connections the endless server saw end"
while read -r sent; do
  [ "$sent" -lt $((256 << 20)) ] || fail "the client read $sent bytes of a pack declared at 4096"
done < "$work/endless.log"
left=$(find "$XDG_RUNTIME_DIR" "$work" -name '*.part' -o -name '44_endless*' -o -name '45_announced*' 2>/dev/null)
expect_eq "$left" "" "files left by the refused downloads"

# ---- uninstall removes exactly that folder and the rows
mkdir -p "$HOME/.local/share/DaVinciResolve/Fusion/Macros/mine"
T invoke store_uninstall_product '{"productId":42}' > /dev/null || fail "uninstall"
[ -e "$product" ] && fail "the product folder stayed"
[ -e "$HOME/.local/share/DaVinciResolve/Fusion/Macros/studio" ] && fail "the empty vendor folder stayed"
[ -d "$HOME/.local/share/DaVinciResolve/Fusion/Macros/mine" ] || fail "another folder went"
expect_eq "$(sqlite3 "$db" 'select count(*) from installed_products') $(sqlite3 "$db" 'select count(*) from installed_directories')" "0 0" "rows"

# ---- uninstall takes what the install placed and keeps what the user added
T invoke store_install_purchased_product '{"productId":42,"skuId":7,"locationPreference":2}' > "$work/out" 2>&1 ||
  fail "reinstall: $(cat "$work/out")"
printf 'mine' > "$product/Mine.setting"
T invoke store_uninstall_product '{"productId":42}' > /dev/null || fail "uninstall with a file of the user's"
[ -e "$product/Lower.setting" ] && fail "an installed file stayed"
expect_eq "$(cat "$product/Mine.setting")" "mine" "the user's file"
expect_eq "$(T invoke store_is_product_installed '{"productId":42}')" "false" "uninstalled"

# ---- a file of the user's where the pack puts one is kept: the install is refused with its name
printf 'users' > "$product/Lower.setting"
if out=$(T invoke store_install_purchased_product '{"productId":42,"skuId":7,"locationPreference":2}' 2>&1); then
  fail "an install over the user's file succeeded"
fi
expect_has "$out" '不属于任何已安装产品' "refusal over the user's file"
expect_has "$out" 'Lower.setting' "the refusal names the file"
expect_eq "$(cat "$product/Lower.setting")" "users" "the user's file after the refused install"
expect_eq "$(T invoke store_is_product_installed '{"productId":42}')" "false" "a refused install is not recorded"
T invoke store_uninstall_product '{"productId":42}' > /dev/null || fail "uninstall after the refusal"
expect_eq "$(cat "$product/Lower.setting")" "users" "the user's file after an uninstall"
rm "$product/Lower.setting"

# ---- an install killed midway is undone when the application next starts
# The database's write lock, held here, stops the install just before it records the product: by
# then its file is placed and listed in its journal. The install is killed there.
journal="$HOME/.local/share/app.tavrin.desktop/install-pending/42"
mkfifo "$work/lock.in"
sqlite3 "$db" < "$work/lock.in" > "$work/lock.out" 2>&1 &
lock_pid=$!
exec 4> "$work/lock.in"
printf "BEGIN IMMEDIATE;\nSELECT 'locked';\n" >&4
wait_output "$lock_pid" has "$work/lock.out" locked || fail "no write lock: $(cat "$work/lock.out")"
"$tavrin" invoke store_install_purchased_product '{"productId":42,"skuId":7,"locationPreference":2}' \
  > "$work/killed.out" 2>&1 3>&- &
install_pid=$!
placed() { grep -qa 'Lower.setting' "$journal"; }
wait_until placed || fail "the install never placed its file: $(cat "$work/killed.out")"
kill -0 "$install_pid" 2>/dev/null || fail "the install ended before it was killed: $(cat "$work/killed.out")"
kill -9 "$install_pid"
wait "$install_pid" 2>/dev/null || true
install_pid=
printf 'ROLLBACK;\n' >&4
exec 4>&-
wait "$lock_pid" || true
lock_pid=
[ -f "$product/Lower.setting" ] || fail "the killed install left no file to undo"
expect_eq "$(T invoke store_is_product_installed '{"productId":42}')" "false" "a killed install is not recorded"
[ -f "$journal" ] || fail "a command of its own undid the install: only the application's start does"
downloads="$XDG_RUNTIME_DIR/tavrin-tmp/tavrin-install"
[ -n "$(ls -A "$downloads" 2>/dev/null)" ] || fail "the killed install left no download to take away"
env -u DISPLAY -u WAYLAND_DISPLAY "$tavrin" run > "$work/run.out" 2>&1 3>&- &
run_pid=$!
undone() { [ ! -e "$product/Lower.setting" ] && [ ! -e "$journal" ]; }
wait_until undone || true
[ -e "$product/Lower.setting" ] && fail "the start left the killed install's file: $(cat "$work/run.out")"
[ -e "$journal" ] && fail "the start left the killed install's journal"
downloads_gone() { [ -z "$(ls -A "$downloads" 2>/dev/null)" ]; }
wait_until downloads_gone || true
expect_eq "$(ls -A "$downloads" 2>/dev/null)" "" "the killed install's download and extracted tree after the start"
expect_eq "$(find "$HOME/.local/share/DaVinciResolve" -name '.*.part-*')" "" "temporary files beside the product's"
expect_eq "$(cat "$product/Mine.setting")" "mine" "the user's file after the undo"
kill "$run_pid"
wait "$run_pid" 2>/dev/null || true
run_pid=

# ---- a pack download killed part-way: its hidden file, named in the install's journal before it was
# made, is taken away by the next start; a file of the same form that no journal names stays
decoy="$downloads/.46_stalled.zip.0123456789ab.part"
printf 'not ours' > "$decoy"
"$tavrin" invoke store_install_purchased_product '{"productId":46,"skuId":7,"locationPreference":2}' \
  > "$work/stalled.out" 2>&1 3>&- &
install_pid=$!
half_written() { find "$downloads" -name '.46_stalled.zip.*.part' ! -name "${decoy##*/}" -size 2048c | grep -q .; }
wait_until half_written || fail "the download wrote no hidden file: $(cat "$work/stalled.out")"
part=$(find "$downloads" -name '.46_stalled.zip.*.part' ! -name "${decoy##*/}")
kill -9 "$install_pid"
wait "$install_pid" 2>/dev/null || true
install_pid=
grep -qaF "$part" "$HOME/.local/share/app.tavrin.desktop/install-pending/46" || fail "the journal does not name $part"
env -u DISPLAY -u WAYLAND_DISPLAY "$tavrin" run > "$work/run.out" 2>&1 3>&- &
run_pid=$!
part_gone() { [ ! -e "$part" ]; }
wait_until part_gone || fail "the start left the killed download's hidden file $part: $(cat "$work/run.out")"
expect_eq "$(cat "$decoy")" "not ours" "a hidden file no journal names, after the start"
kill "$run_pid"
wait "$run_pid" 2>/dev/null || true
run_pid=
rm "$decoy"

# ---- inspection of creators' zips
mkdir -p "$work/lut"
printf 'x' > "$work/lut/a.cube"; printf 'y' > "$work/lut/b.dctl"
(cd "$work/lut" && zip -q "$work/lut.zip" a.cube b.dctl)
out=$(T invoke validate_zip_for_product_type "{\"zipPath\":\"$work/lut.zip\",\"productType\":\"lut_pack\"}")
expect_has "$out" '"valid":false' "validation"
expect_has "$out" '产品类型 lut_pack 不允许包含以下资源类型: dctl。允许的类型: lut' "validation message"
expect_has "$out" '"structureWarning":"警告：lut_pack 是单一类型产品' "validation warning"
printf 'notes' > "$work/notes.txt"
if out=$(T invoke read_zip_contents "{\"zipPath\":\"$work/notes.txt\"}" 2>&1); then fail "a text file read as a zip"; fi
expect_has "$out" '文件不是 ZIP 格式' "read_zip_contents of a text file"
echo "install acceptance: all checks passed"
