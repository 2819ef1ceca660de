#!/usr/bin/env bash
# Takes the README's screenshots of the desktop program under Xvfb:
# docs/screenshots/main-window.png and docs/screenshots/first-run-bubble.png.
#   scripts/screenshots.sh [BUILD_DIR]   (default build/dev, else build/testing)
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ ${QUILLFOLD_SCREENSHOTS_INSIDE:-} != 1 ]]; then
    build=${1:-}
    if [[ -z $build ]]; then
        for dir in build/dev build/testing; do
            [[ -x $dir/src/ui/quillfold ]] && build=$dir && break
        done
    fi
    [[ -n $build && -x $build/src/ui/quillfold ]] || { echo "build quillfold first (cmake --build --preset dev)"; exit 1; }
    export QUILLFOLD_SCREENSHOTS_INSIDE=1 QUILLFOLD_BUILD=$(cd "$build" && pwd)
    exec scripts/desktop-session.sh "$0"
fi

out=docs/screenshots
mkdir -p "$out"
quillfold=$QUILLFOLD_BUILD/src/ui/quillfold
cli=$QUILLFOLD_BUILD/src/cli/quillfold-cli
# A desktop-like background, so that the bubble's rounded corners show.
xsetroot -solid '#5a6b84' 2>/dev/null || true

# First run: the window and the bubble at the tray icon.
"$quillfold" >"$QUILLFOLD_DESKTOP_SESSION/quillfold.log" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null' EXIT
for _ in $(seq 50); do xdotool search --onlyvisible --name '^Quillfold Help$' >/dev/null 2>&1 && break; sleep 0.1; done
# The bubble follows the tray icon once the tray host has placed it.
sleep 2.5
bubble=$(xdotool search --onlyvisible --name '^Quillfold Help$' | head -n 1)
# No window manager keeps it above the window that opened after it.
xdotool windowraise "$bubble"
sleep 0.3
eval "$(xdotool getwindowgeometry --shell "$bubble")"
# The bubble with the tray strip above it.
top=$((Y > 40 ? Y - 40 : 0))
import -window root -crop "$((WIDTH + 80))x$((HEIGHT + Y - top + 10))+$((X > 40 ? X - 40 : 0))+$top" +repage "$out/first-run-bubble.png"

# Some links, then the window.
gdbus call --session --dest org.quillfold.Quillfold --object-path /org/quillfold/Quillfold \
    --method org.quillfold.Quillfold.AddURLs \
    "['https://www.gnu.org/software/bash/manual/','https://doc.qt.io/qt-6/','https://sqlite.org/lang.html','https://wiki.archlinux.org/title/XDG_Base_Directory','https://specifications.freedesktop.org/desktop-entry-spec/latest/']" \
    "['Bash Reference Manual','Qt 6 Documentation','SQL As Understood By SQLite','XDG Base Directory','Desktop Entry Specification']" >/dev/null
xdotool key --clearmodifiers Escape 2>/dev/null || true
window=$(xdotool search --onlyvisible --name '^Quillfold$' | head -n 1)
xdotool windowactivate --sync "$window" 2>/dev/null || true
sleep 0.5
import -window "$window" "$out/main-window.png"
gdbus call --session --dest org.quillfold.Quillfold --object-path /org/quillfold/Quillfold \
    --method org.quillfold.Quillfold.Quit >/dev/null
wait $pid || true
trap - EXIT
echo "wrote $out/main-window.png and $out/first-run-bubble.png"
