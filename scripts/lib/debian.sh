# Sourced by the scripts that need a throwaway Debian root (scripts/package-test,
# scripts/vm-service-test). The sourcing script sets root (the repository) and SUDO ("" when it
# runs as root, else "sudo").

# The Debian mirror apt is configured with (deb822 or one-line sources), else Debian's own.
debian_mirror() {
  local uri
  uri=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
        sed -n 's/^URIs: *\([^ ]*\/debian\)\/\?$/\1/p' | head -n 1)
  [ -n "$uri" ] || uri=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
                         sed -n 's/^deb \(\[[^]]*\] \)\?\([^ ]*\/debian\)\/\? .*/\2/p' | head -n 1)
  echo "${uri:-http://deb.debian.org/debian}"
}

# debian_root <name> [package,...]: debootstrap's minbase bookworm, with those packages too, made
# once per build tree in build/<name> (its log in build/<name>.log). Prints the root's path, and
# nothing else on standard output; fails when debootstrap does.
debian_root() {
  local dir=$root/build/$1 include=()
  [ -n "${2:-}" ] && include=(--include="$2")
  if [ ! -f "$dir/.vx-complete" ]; then
    $SUDO rm -rf "$dir"
    # To stderr: the root's path is this function's one line of output.
    echo "$(basename "$0"): debootstrap minbase bookworm${2:+ with $2} into build/$1 (once per build tree)" >&2
    if ! $SUDO debootstrap --variant=minbase "${include[@]}" bookworm "$dir" "$(debian_mirror)" \
         >"$root/build/$1.log" 2>&1; then
      tail -n 20 "$root/build/$1.log" >&2
      return 1
    fi
    $SUDO touch "$dir/.vx-complete"
  fi
  echo "$dir"
}
