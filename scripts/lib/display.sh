# Sourced by the scripts that need an X display for Wine. start_private_display gives the
# script one when it has none: an Xvfb on the first display number nobody uses, in a session of
# its own (so that Ctrl-C ends the program, not the display under it), stopped when the script
# exits, after Wine's own processes have left. Several runs at once each get their own display.
# With a DISPLAY already set it does nothing.
start_private_display() {
  [ -z "${DISPLAY:-}" ] || return 0
  local n=90
  while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
  export DISPLAY=":$n"
  setsid Xvfb "$DISPLAY" -screen 0 1024x768x24 >/dev/null 2>&1 &
  private_xvfb=$!
  trap 'wineserver -w 2>/dev/null; kill "$private_xvfb" 2>/dev/null || true' EXIT
  local _
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && return 0; sleep 0.1; done
  echo "Xvfb did not start on $DISPLAY" >&2
  return 1
}
