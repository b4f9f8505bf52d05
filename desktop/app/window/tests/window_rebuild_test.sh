#!/usr/bin/env bash
# A database of another version, met by a start that has a display: `tavrin run` under Xvfb asks in a
# message box titled 本地数据库需要重建 whether to back it up and rebuild it, with the buttons 退出 (the
# default: Enter and Escape answer it) and 重建. 退出 ends the start with status 1, data.db as it was and
# no second box; 重建 backs it up, rebuilds it and says so in a box titled 操作完成 that names the backup,
# and the start goes on to its window; a backup that fails is told in a box titled 严重错误 and ends the
# start with status 1. The browser form started without a terminal (from the menu) asks in the same box.
# A start without a display answers as before, from TAVRIN_DIALOG_ANSWER (startup_work_test).
#   window_rebuild_test.sh TAVRIN
set -u
. "$(dirname "$0")/window_session.sh"
TAVRIN=$1

data=$XDG_DATA_HOME/app.tavrin.desktop
mkdir -p "$data"
"$TAVRIN" invoke db_get_migration_info >/dev/null 2>&1 || fail "the database was not made"
question='^本地数据库需要重建$'
# data.db of another version: its ledger's checksums are not this version's.
other_version() { sqlite3 "$data/data.db" "UPDATE _migrations SET checksum = zeroblob(48);"; }
backups() { find "$data" -maxdepth 1 -name 'data.db.backup-*' -type f | sort; }
# ended PID STATUS WHAT: the start PID ends with STATUS, no box of its refusals shown on the way.
ended() {
  local status
  if ! wait_for bash -c "! kill -0 $1"; then
    fail "$3: still running ($(windows_named '.*' "$1" | wc -l) window(s) of it shown)"
    kill -9 "$1"
  fi
  wait "$1"; status=$?
  [ $status -eq "$2" ] && ok "$3: the start ends with status $2" || fail "$3: status $status; $(tail -n 5 "$work/run.out")"
}
# asked [RUN_ARGS...]: starts `tavrin run RUN_ARGS` without a terminal and waits for the question's box
# (in `box`, the program in `app`); checks its text.
asked() {
  : >"$work/run.out"
  setsid "$TAVRIN" run "$@" </dev/null >"$work/run.out" 2>&1 & app=$!; pids+=($app)
  if ! window_of box "$question" $app; then
    fail "no question for a database of another version ($*)"
    echo "--- its output"; cat "$work/run.out"; echo "--- its log"; cat "$log_dir"/* 2>/dev/null | tail -n 20
    kill $app 2>/dev/null
    return 1
  fi
  local text
  text=$(box_text "$box")
  [ "$text" = $'现有的数据库与当前版本不匹配，需要重建。\n\n现有数据会先备份到原目录，然后清空。' ] &&
    ok "the question's text ($*)" || fail "the question says '$text'"
}
# press LABEL: the button LABEL of the box, reached with the keyboard from its text (where box_text
# leaves the focus): 退出, then 重建, the buttons in their order.
press() {
  focus "$box" || return 1
  case $1 in
    退出) xdotool key Tab Return ;;
    重建) xdotool key Tab Tab Return ;;
  esac
}

# 退出, by Enter (the default) and by Escape: nothing changed, status 1, no box of refusals after.
for key in Return Escape; do
  other_version
  sum=$(cksum <"$data/data.db")
  asked || continue
  xdotool key "$key"
  ended $app 1 "退出 by $key"
  [ "$(cksum <"$data/data.db")" = "$sum" ] && [ -z "$(backups)" ] && ok "退出 by $key: data.db as it was, no backup" ||
    fail "退出 by $key changed the database: $(backups)"
  logged "[Migration] User chose to exit" && ok "退出 by $key: in the log" || fail "the log does not say the user chose to exit"
  grep -qF '退出 was chosen' "$work/run.out" && ok "退出 by $key: standard error says so" || fail "standard error: $(cat "$work/run.out")"
done

# The browser form started from the menu asks in the same box.
other_version
if asked --browser; then
  xdotool key Return
  ended $app 1 "退出 in the browser form"
fi

# 重建: the backup, the new database, the outcome in its box, then the start's window.
if asked; then
  press 重建
  if window_of done_box '^操作完成$' $app; then
    text=$(box_text "$done_box")
    backup=$(backups | head -n 1)
    [ -n "$backup" ] && [ "$text" = "数据库已重建，原文件已备份："$'\n'"$backup"$'\n\n'"应用将继续启动。" ] &&
      ok "重建: the outcome names the backup" || fail "重建: the outcome says '$text'; backups: $(backups)"
    xdotool key Return
    window_of main '^Tavrin$' $app && ok "重建: the start goes on to its window" || fail "no window after the rebuild"
    [ "$(sqlite3 "$data/data.db" 'SELECT count(*) FROM _migrations WHERE success')" -ge 1 ] && ok "重建: data.db rebuilt" ||
      fail "data.db not rebuilt"
    kill -TERM $app
    ended $app 0 "the rebuilt start, asked to end"
  else
    fail "重建: no outcome box"; cat "$work/run.out"
    kill $app
  fi
fi

# 重建 where the backup cannot be made: every backup name of the next minutes taken by a folder.
other_version
rm -f "$data"/data.db.backup-*
now=$(date +%s)
for t in $(seq "$now" $((now + 180))); do mkdir -p "$data/data.db.backup-$t.bak/taken"; done
sum=$(cksum <"$data/data.db")
if asked; then
  press 重建
  if window_of failed_box '^严重错误$' $app; then
    text=$(box_text "$failed_box")
    [[ $text == 备份失败：* && $text == *"请手动处理 $data/data.db 后再启动应用。" ]] && ok "a failed backup is told in its box" ||
      fail "the failed backup's box says '$text'"
    xdotool key Return
    ended $app 1 "a failed backup"
  else
    fail "no box for a failed backup"; cat "$work/run.out"
    kill $app
  fi
  [ "$(cksum <"$data/data.db")" = "$sum" ] && ok "a failed backup leaves data.db as it was" || fail "data.db changed"
fi

[ $failures -eq 0 ] && echo "all rebuild checks passed" || echo "$failures failure(s)"
exit $failures
