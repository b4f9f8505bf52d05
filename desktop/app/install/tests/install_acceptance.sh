#!/bin/bash
# Content packs end to end: the ordinary `tavrin` build, signed in through the keyring, against the fake
# cloud (store-install.json) and a loopback HTTP server of packs. Run inside with-keyring.sh.
#   install_acceptance.sh TAVRIN FAKE_CLOUD SCENARIO_DIR
set -euo pipefail

tavrin=$1 fake=$2 scenarios=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-install.XXXXXX")
fake_pid= http_pid= install_pid= lock_pid= run_pid=
cleanup() {
  for pid in $install_pid $run_pid; do kill -9 "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  [ -n "$lock_pid" ] && { exec 4>&- 2>/dev/null || true; kill "$lock_pid" 2>/dev/null || true; wait "$lock_pid" 2>/dev/null || true; }
  [ -n "$http_pid" ] && { kill "$http_pid" 2>/dev/null || true; wait "$http_pid" 2>/dev/null || true; }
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
wait_until has "$work/http.out" port || true
port=$(sed -n 's/.* port \([0-9]*\) .*/\1/p' "$work/http.out" | head -n1)
[ -n "$port" ] || fail "no HTTP port: $(cat "$work/http.out")"

# ---- the fake cloud with the store's download addresses, and a refresh token in the keyring
sed "s/PORT/$port/g" "$scenarios/store-install.json" > "$work/scenario.json"
mkfifo "$work/fake.in"
"$fake" --scenario "$work/scenario.json" < "$work/fake.in" > "$work/fake.out" 2>&1 &
fake_pid=$!
exec 3> "$work/fake.in"
wait_until has_line "$work/fake.out" || true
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

# ---- an install killed midway is undone when the application next starts
# The database's write lock, held here, stops the install just before it records the product: by
# then its file is placed and listed in its journal. The install is killed there.
journal="$HOME/.local/share/app.tavrin.desktop/install-pending/42"
mkfifo "$work/lock.in"
sqlite3 "$db" < "$work/lock.in" > "$work/lock.out" 2>&1 &
lock_pid=$!
exec 4> "$work/lock.in"
printf "BEGIN IMMEDIATE;\nSELECT 'locked';\n" >&4
wait_until has "$work/lock.out" locked || fail "no write lock: $(cat "$work/lock.out")"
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
env -u DISPLAY -u WAYLAND_DISPLAY "$tavrin" run > "$work/run.out" 2>&1 3>&- &
run_pid=$!
undone() { [ ! -e "$product/Lower.setting" ] && [ ! -e "$journal" ]; }
wait_until undone || true
[ -e "$product/Lower.setting" ] && fail "the start left the killed install's file: $(cat "$work/run.out")"
[ -e "$journal" ] && fail "the start left the killed install's journal"
expect_eq "$(cat "$product/Mine.setting")" "mine" "the user's file after the undo"
kill "$run_pid"
wait "$run_pid" 2>/dev/null || true
run_pid=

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
