#!/usr/bin/env bash
# End-to-end test of nuviq-desk under Xvfb: the window and its page, a repair
# job chosen and started through the page, the export of the result through
# the save dialog under the name it proposes (the package's) with the
# user's usual permissions, the reveal in the file manager and the message
# that says where the result went, and the end of the process
# with its temp files when the window is closed. Then a share job under a
# comma-decimal locale, whose slices must keep their decimal points.
#
# usage: desk_e2e.sh NUVIQ_DESK HELPER SCREENSHOT_DIR
# Exit 77 (skipped) when the X tools are missing.
set -euo pipefail

DESK="$1"
HELPER="$2"
SHOTS="$3"

if [ -z "${NUVIQ_DESK_E2E_INNER:-}" ]; then
  for tool in xvfb-run xdotool xprop xwininfo import dbus-run-session xauth; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "SKIP: $tool not installed"
      exit 77
    fi
  done
  # A private session bus (for the stand-in file manager) and X display.
  export NUVIQ_DESK_E2E_INNER=1
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
    bash "$0" "$@"
fi

WORK="$(mktemp -d)"
DESK_PID=""
FM_PID=""
cleanup() {
  [ -n "$DESK_PID" ] && kill "$DESK_PID" 2>/dev/null || true
  [ -n "$FM_PID" ] && kill "$FM_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  echo "--- nuviq-desk stderr"
  cat "$WORK/desk.err" 2>/dev/null || true
  echo "--- windows of nuviq-desk"
  local w
  for w in $(xdotool search --pid "${DESK_PID:-0}" 2>/dev/null); do
    echo "$w '$(xdotool getwindowname "$w" 2>/dev/null)' $(xwininfo -id "$w" 2>/dev/null | grep 'Map State')"
  done
  if [ -n "${WID:-}" ]; then
    mkdir -p "$SHOTS"
    import -window root "$SHOTS/desk_failure.png" 2>/dev/null || true
    echo "screen at failure: $SHOTS/desk_failure.png"
  fi
  exit 1
}

# The ceiling of every wait, in seconds: far above what a step takes, so
# that a slow or loaded machine only makes the test slower.
WAIT=120

# Runs "$@" every half second until it succeeds or the seconds run out.
wait_for() {
  local seconds="$1"
  shift
  local tries=$((seconds * 2))
  while [ "$tries" -gt 0 ]; do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.5
    tries=$((tries - 1))
  done
  return 1
}

# The window's pixels as binary PPM for the helper's colour searches.
grab() { import -window "$WID" -depth 8 "ppm:$WORK/window.ppm"; }
find_dashed() { grab && "$HELPER" find-dashed "$WORK/window.ppm" "$1"; }
find_block() { grab && "$HELPER" find-block "$WORK/window.ppm" "$1" "$2" "$3"; }
click_at() { xdotool mousemove --window "$WID" "$1" "$2" click 1; }

# A visible window of nuviq-desk other than the main one (a dialog).
dialog_window() {
  local w
  for w in $(xdotool search --onlyvisible --pid "$DESK_PID" 2>/dev/null); do
    if [ "$w" != "$WID" ]; then
      echo "$w"
      return 0
    fi
  done
  return 1
}
no_dialog() { ! dialog_window >/dev/null; }
# The message that confirms a saved result.
saved_note() {
  xdotool search --all --onlyvisible --pid "$DESK_PID" --name '^结果已保存$' | head -1 | grep .
}

# Visible windows of nuviq-desk. xdotool's search can fail while a window
# comes or goes, so every use of it is retried.
window_count() { [ "$(xdotool search --onlyvisible --pid "$DESK_PID" | wc -l)" -eq "$1" ]; }
main_window() {
  xdotool search --all --onlyvisible --pid "$DESK_PID" --name '^NUVIQ 影像处理$' | head -1 | grep .
}

# The process has exited (gone, or a zombie not yet reaped).
desk_ended() {
  local state
  state="$(awk '{print $3}' "/proc/$DESK_PID/stat" 2>/dev/null)" || true
  [ -z "$state" ] || [ "$state" = Z ]
}

# Types a full path into the focused file dialog and confirms it.
type_path() {
  local dialog="$1" path="$2"
  xdotool windowfocus --sync "$dialog" 2>/dev/null || true
  sleep 0.3
  xdotool key --clearmodifiers ctrl+a
  xdotool type --delay 15 "$path"
  sleep 0.3
  xdotool key Return
}

# Opens the page's file chooser from its drop zone and picks the file by
# its full path (the open dialog takes a typed path after ctrl+l).
choose_package() {
  local path="$1" x y chooser
  read -r x y < <(find_dashed 262c37)
  click_at "$x" "$y"
  wait_for "$WAIT" dialog_window || fail "no file chooser"
  chooser="$(dialog_window)"
  xdotool windowfocus --sync "$chooser" 2>/dev/null || true
  sleep 0.5
  xdotool key --clearmodifiers ctrl+l
  sleep 0.3
  xdotool type --delay 15 "$path"
  sleep 0.3
  xdotool key Return
  wait_for "$WAIT" no_dialog || fail "the file chooser stayed open"
}

# Scrolls to the start button (a block of the accent colour, below the fold
# until the page is scrolled), clicks it and waits for the service to start
# the job; what names the job in the failure.
start_job() {
  local what="$1" x y
  xdotool mousemove --window "$WID" 20 300 click 5 click 5 click 5 click 5 click 5
  wait_for "$WAIT" find_block 4f8cff 16 24 || fail "the start button was not enabled"
  read -r x y < <(find_block 4f8cff 16 24)
  click_at "$x" "$y"
  wait_for "$WAIT" grep -q '^\[server\] POST /api/start$' "$WORK/desk.err" || fail "$what did not start"
}

export TMPDIR="$WORK/tmp"
export HOME="$WORK/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
export LANG=C.UTF-8 LC_ALL=C.UTF-8
export NUVIQ_DEBUG=1
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
export GTK_A11Y=none NO_AT_BRIDGE=1
mkdir -p "$TMPDIR" "$HOME" "$WORK/in" "$WORK/out" "$SHOTS"

# Waits for the process to end and checks its exit status is 0.
expect_exit_0() {
  wait_for "$WAIT" desk_ended || fail "the process did not end"
  local status=0
  wait "$DESK_PID" || status=$?
  DESK_PID=""
  [ "$status" -eq 0 ] || fail "exit status $status"
}

# The debug line names the page without its query, so without the token;
# an empty NUVIQ_DEBUG still asks for it.
check_debug_line() {
  wait_for "$WAIT" grep -q '^\[gui\] window created' "$WORK/desk.err" || fail "no debug line"
  grep -Eq '^\[gui\] window created, loading http://127\.0\.0\.1:[0-9]+/$' "$WORK/desk.err" ||
    fail "debug line: $(grep '^\[gui\]' "$WORK/desk.err")"
}

# The Quit item's key ends the application.
NUVIQ_DEBUG= "$DESK" >"$WORK/desk.out" 2>"$WORK/desk.err" &
DESK_PID=$!
wait_for "$WAIT" main_window || fail "no window"
WID="$(main_window)"
check_debug_line
wait_for "$WAIT" find_dashed 262c37 || fail "the page did not appear"
xdotool windowfocus --sync "$WID" 2>/dev/null || true
xdotool key --clearmodifiers ctrl+q
expect_exit_0

"$HELPER" package "$WORK/in/package.zip" 3 || fail "could not build the input package"
"$HELPER" file-manager "$WORK/shown.log" &
FM_PID=$!

# Started in the output folder, where the save dialog opens.
umask 022
(cd "$WORK/out" && exec "$DESK") >"$WORK/desk.out" 2>"$WORK/desk.err" &
DESK_PID=$!

# The window and its title.
wait_for "$WAIT" main_window || fail "no window"
WID="$(main_window)"
[ "$(xdotool getwindowname "$WID")" = "NUVIQ 影像处理" ] || fail "window title"
xprop -id "$WID" WM_NORMAL_HINTS | grep -q 'minimum size: 760 by 620' ||
  fail "minimum size: $(xprop -id "$WID" WM_NORMAL_HINTS)"
xwininfo -id "$WID" | grep -q 'Width: 1040' && xwininfo -id "$WID" | grep -q 'Height: 820' ||
  fail "window size: $(xwininfo -id "$WID" | grep -E 'Width|Height' | tr -d '\n')"
check_debug_line

# The page from the service: its drop zone (dashed in the border colour)
# shows once the page is drawn.
wait_for "$WAIT" find_dashed 262c37 || fail "the page did not appear"
grep -q '^\[server\] GET /$' "$WORK/desk.err" || fail "the page was not served"
import -window "$WID" "$SHOTS/desk_window.png"

# Choose the package through the page's file chooser.
choose_package "$WORK/in/package.zip"

start_job "the job"

# The job ends with the result card; its download link is a solid block of
# the success colour.
wait_for "$WAIT" find_block 35c07a 16 24 || fail "the job did not finish with a result"
sleep 1  # the card scrolls into view
import -window "$WID" "$SHOTS/desk_result.png"

RESULT="$(ls "$TMPDIR"/nuviq-*-output-*.zip 2>/dev/null | head -1)"
[ -n "$RESULT" ] && [ -s "$RESULT" ] || fail "the service left no result file"

# Export: the link's navigation becomes a save dialog. Cancelling it
# writes nothing; accepting the name it proposes (the package's, not the
# temp file's) saves a copy of the result there, readable as any file the
# user makes, and a message says where it went.
read -r X Y < <(find_block 35c07a 16 24)
click_at "$X" "$Y"
wait_for "$WAIT" dialog_window || fail "no save dialog"
xdotool windowfocus --sync "$(dialog_window)" 2>/dev/null || true
xdotool key Escape
wait_for "$WAIT" no_dialog || fail "the save dialog stayed open"
[ -z "$(ls -A "$WORK/out")" ] || fail "a cancelled export wrote $(ls "$WORK/out")"
click_at "$X" "$Y"
wait_for "$WAIT" dialog_window || fail "no save dialog"
SAVE="$(dialog_window)"
import -window root "$SHOTS/desk_save_dialog.png"
DEST="$WORK/out/package-repaired.zip"
xdotool windowfocus --sync "$SAVE" 2>/dev/null || true
sleep 0.5
xdotool key Return
wait_for "$WAIT" test -s "$DEST" || fail "nothing was exported as $DEST: $(ls -A "$WORK/out")"
[ "$(stat -c %a "$DEST")" = 644 ] || fail "exported with mode $(stat -c %a "$DEST") under umask 022"
wait_for "$WAIT" saved_note || fail "no message saying where the result went"
import -window "$(saved_note)" "$SHOTS/desk_export_saved.png"
xdotool windowfocus --sync "$(saved_note)" 2>/dev/null || true
xdotool key Return
wait_for "$WAIT" no_dialog || fail "the export sheet or its message stayed open"
cmp "$RESULT" "$DEST" || fail "the exported file differs from the result"
grep -q '^\[server\] GET /api/result' "$WORK/desk.err" && fail "the result was fetched over HTTP"
wait_for "$WAIT" grep -qx "file://$DEST" "$WORK/shown.log" || fail "the export was not revealed"

# Choosing the result file itself (after the dialog's replace question)
# keeps it as it is, and an alert says why nothing was saved there: the
# service removes that file at the next job and at the end.
click_at "$X" "$Y"
wait_for "$WAIT" dialog_window || fail "no save dialog"
SAVE="$(dialog_window)"
type_path "$SAVE" "$RESULT"
wait_for "$WAIT" window_count 3 || fail "no question before replacing a file"
xdotool key Return
other_dialog() { local w; w="$(dialog_window)" && [ "$w" != "$SAVE" ]; }
wait_for "$WAIT" other_dialog || fail "no alert when saving onto the result itself"
ALERT="$(dialog_window)"
import -window "$ALERT" "$SHOTS/desk_export_onto_result.png"
xdotool windowfocus --sync "$ALERT" 2>/dev/null || true
xdotool key Return
wait_for "$WAIT" no_dialog || fail "the alert stayed open"
cmp "$RESULT" "$DEST" || fail "exporting the result onto itself changed it"
! grep -qx "file://$RESULT" "$WORK/shown.log" || fail "the result itself was revealed as saved"

# A copy that fails (the result file is gone) closes the export sheet and
# shows the failure alert; nothing is written.
rm -f "$RESULT"
click_at "$X" "$Y"
wait_for "$WAIT" dialog_window || fail "no save dialog"
SAVE="$(dialog_window)"
type_path "$SAVE" "$WORK/out/failed.zip"
wait_for "$WAIT" other_dialog || fail "no alert after a failed copy"
ALERT="$(dialog_window)"
wait_for "$WAIT" window_count 2 || fail "the export sheet is still shown with the alert"
[ ! -e "$WORK/out/failed.zip" ] || fail "a failed copy left a file"
import -window "$ALERT" "$SHOTS/desk_export_failed.png"
xdotool windowfocus --sync "$ALERT" 2>/dev/null || true
xdotool key Return
wait_for "$WAIT" no_dialog || fail "the alert stayed open"

# Closing the window ends the process, which removes the service's temp files.
"$HELPER" close "$WID"
expect_exit_0
if ls "$TMPDIR"/nuviq-* >/dev/null 2>&1; then
  fail "temp files left: $(ls "$TMPDIR")"
fi

# Under the user's German locale (decimal comma) a share job made through
# the page still writes DICOM decimals with a point.
locale -a | grep -qx 'de_DE\.utf8' || fail "locale de_DE.UTF-8 is missing (scripts/bootstrap generates it)"
# Twelve slices: the share road's smallest series kept at full resolution.
"$HELPER" package "$WORK/in/share.zip" 12 || fail "could not build the share package"
env -u LC_ALL LANG=de_DE.UTF-8 "$DESK" >"$WORK/desk.out" 2>"$WORK/desk.err" &
DESK_PID=$!
wait_for "$WAIT" main_window || fail "no window under de_DE.UTF-8"
WID="$(main_window)"
wait_for "$WAIT" find_dashed 262c37 || fail "the page did not appear under de_DE.UTF-8"
choose_package "$WORK/in/share.zip"
# The share card: the top-most wide block of the unselected cards' colour
# (the three step cards above are narrower).
wait_for "$WAIT" find_block 12161c 380 8 || fail "no share mode card"
read -r X Y < <(find_block 12161c 380 8)
click_at "$X" "$Y"
sleep 0.5
start_job "the share job"
# The result card needs the status JSON, which a decimal comma would break.
wait_for "$WAIT" find_block 35c07a 16 24 || fail "the share job did not finish with a result"
import -window "$WID" "$SHOTS/desk_share_de.png"
RESULT="$(ls "$TMPDIR"/nuviq-*-output-*.zip 2>/dev/null | head -1)"
[ -n "$RESULT" ] && [ -s "$RESULT" ] || fail "the share job left no result file"
unzip -p "$RESULT" case/000002.dcm >"$WORK/slice.dcm" || fail "no second slice in the result"
LC_ALL=C dcmdump +P 0028,0030 +P 0018,0050 +P 0020,0032 +P 0002,0013 "$WORK/slice.dcm" >"$WORK/slice.txt" ||
  fail "dcmdump could not read the share slice"
for want in '(0002,0013) SH [NUVIQ-SHARE]' '(0028,0030) DS [0.482422\0.482422]' \
    '(0018,0050) DS [1.000000]' '(0020,0032) DS [0.000000\0.000000\1.000000]'; do
  grep -qF "$want" "$WORK/slice.txt" || fail "share slice: no $want in $(cat "$WORK/slice.txt")"
done
"$HELPER" close "$WID"
expect_exit_0
echo "PASS"
