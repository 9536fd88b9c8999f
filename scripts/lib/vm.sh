# Sourced by the scripts that boot a VM (scripts/vm-test, scripts/vm-service-test): Debian's own
# kernel and packages, fetched once into build/vm-cache; the kernel modules a guest loads; the
# checks' results read from the serial console. The sourcing script sets root (the repository)
# and defines die.

vm_cache=$root/build/vm-cache

# vm_kernel: Debian's kernel package, downloaded and unpacked once. Sets kroot (the unpacked
# package), kver (its version) and kernel (its vmlinuz).
vm_kernel() {
  mkdir -p "$vm_cache"
  local deb pkg
  deb=$(ls "$vm_cache"/linux-image-*-amd64_*.deb 2>/dev/null | sort -V | tail -n 1)
  if [ -z "$deb" ]; then
    kernel_package() {
      apt-cache depends linux-image-amd64 2>/dev/null |
        sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -n 1
    }
    pkg=$(kernel_package)
    if [ -z "$pkg" ]; then
      # A machine whose package lists were never read (or are gone): read them once.
      apt-get update -qq >/dev/null 2>&1 || true
      pkg=$(kernel_package)
    fi
    [ -n "$pkg" ] || die "no linux-image package known to apt"
    echo "$(basename "$0"): fetching $pkg (once; kept in build/vm-cache)" >&2
    (cd "$vm_cache" && apt-get download "$pkg" >/dev/null 2>&1) || die "apt-get download $pkg failed"
    deb=$(ls "$vm_cache"/linux-image-*-amd64_*.deb | sort -V | tail -n 1)
  fi
  kroot=$vm_cache/$(basename "$deb" .deb)
  if [ ! -d "$kroot/lib/modules" ]; then
    rm -rf "$kroot.tmp" && dpkg-deb -x "$deb" "$kroot.tmp" || die "cannot unpack $deb"
    mv "$kroot.tmp" "$kroot"
  fi
  kver=$(ls "$kroot/lib/modules" | head -n 1)
  kernel=$kroot/boot/vmlinuz-$kver
  [ -f "$kroot/lib/modules/$kver/modules.dep" ] || depmod -b "$kroot" "$kver" || die "depmod failed"
}

# vm_fetch <package>: a Debian package, downloaded and unpacked once; prints where it is unpacked.
vm_fetch() {
  local found dir
  mkdir -p "$vm_cache"
  found=$(ls "$vm_cache/$1"_*.deb 2>/dev/null | sort -V | tail -n 1)
  if [ -z "$found" ]; then
    echo "$(basename "$0"): fetching $1 (once; kept in build/vm-cache)" >&2
    (cd "$vm_cache" && apt-get download "$1" >/dev/null 2>&1) ||
      { apt-get update -qq >/dev/null 2>&1; (cd "$vm_cache" && apt-get download "$1" >/dev/null 2>&1); } ||
      die "apt-get download $1 failed"
    found=$(ls "$vm_cache/$1"_*.deb | sort -V | tail -n 1)
  fi
  dir=$vm_cache/$(basename "$found" .deb)
  if [ ! -d "$dir" ]; then
    rm -rf "$dir.tmp" && dpkg-deb -x "$found" "$dir.tmp" || die "cannot unpack $found"
    mv "$dir.tmp" "$dir"
  fi
  echo "$dir"
}

# vm_modules <guest root> <module>...: each module (after vm_kernel), after its dependencies,
# uncompressed into <guest root>/modules, and their names in load order in
# <guest root>/modules.txt (the guest's load_modules reads it).
vm_modules() {
  local dest=$1 moddir=$kroot/lib/modules/$kver m line dep name
  shift
  mkdir -p "$dest/modules"
  : >"$dest/modules.txt"
  for m in "$@"; do
    line=$(grep -E "/$m\.ko(\.[a-z]+)?:" "$moddir/modules.dep") || die "no module $m in $kver"
    for dep in $(echo "${line#*:}" | tr ' ' '\n' | tac) "${line%%:*}"; do
      [ -n "$dep" ] || continue
      name=$(basename "$dep")
      case "$dep" in
        *.xz) xz -dc "$moddir/$dep" >"$dest/modules/${name%.xz}"; name=${name%.xz} ;;
        *.zst) zstd -qdc "$moddir/$dep" >"$dest/modules/${name%.zst}"; name=${name%.zst} ;;
        *) cp "$moddir/$dep" "$dest/modules/$name" ;;
      esac
      grep -qx "$name" "$dest/modules.txt" || echo "$name" >>"$dest/modules.txt"
    done
  done
}

# vm_results <serial log> <label>: one "<label>: <name> Passed|Failed" line per check the guest
# reported ("VXCHECK PASS|FAIL <name>"), and a failure when it never said "VXCHECK DONE".
# Sets vm_passed and vm_failed.
vm_results() {
  local line
  vm_passed=0
  vm_failed=0
  while IFS= read -r line; do
    case "$line" in
      "VXCHECK PASS "*) echo "$2: ${line#VXCHECK PASS } Passed"; vm_passed=$((vm_passed + 1)) ;;
      "VXCHECK FAIL "*) echo "$2: ${line#VXCHECK FAIL } Failed"; vm_failed=$((vm_failed + 1)) ;;
    esac
  done <"$1"
  if ! grep -q '^VXCHECK DONE' "$1"; then
    echo "$2: the run did not finish Failed (serial console: ${1#"$root"/})"
    tail -n 30 "$1"
    vm_failed=$((vm_failed + 1))
  fi
}
