# Sourced by the guests' scripts (init.sh in the VM rig, service_check.sh in the service VM):
# waiting, loading the kernel modules the host put in /modules, and making clock gadgets. Runs
# under busybox sh and dash alike. The sourcing script defines fail <what>.

# Waits up to $1 tenths of a second for the command that follows to succeed. The command runs
# again at each try, but its arguments were expanded once: what a try must read afresh goes in a
# function of its own.
wait_for() {
  local n=$1
  shift
  while ! "$@" 2>/dev/null; do
    n=$((n - 1)); [ $n -le 0 ] && return 1
    sleep 0.1
  done
}

# The modules in /modules.txt, in the order listed (dependencies first); a pass that loads
# nothing ends the tries. Prints what it could not load, and then fails. dummy_hcd gets two
# controllers, one for each clock gadget.
load_modules() {
  local left pass failed m params out why=""
  left=$(cat /modules.txt)
  for pass in 1 2 3 4 5; do
    failed=""
    for m in $left; do
      params=""
      [ "$m" = dummy_hcd.ko ] && params="num=2"
      if ! out=$(insmod "/modules/$m" $params 2>&1) && ! grep -q "^${m%.ko} " /proc/modules; then
        failed="$failed $m"
        why=$out
      fi
    done
    [ -z "$failed" ] && break
    [ "$failed" = " $left" ] && break
    left=$failed
  done
  [ -z "$failed" ] && return 0
  echo "VXVM modules not loaded:$failed (the last said: $why)"
  return 1
}

configfs_mounted() { grep -q ' /sys/kernel/config configfs ' /proc/mounts; }

# A clock gadget: configfs gadget <name> with one FunctionFS function (mounted on
# /dev/ffs-<name>), serial number <serial>, our firmware (/vm/vx_clock_gadget) behind it; not
# bound to a controller.
make_gadget() {
  local g
  # Under systemd, configfs is mounted as soon as its module is loaded: that mount may be under
  # way at the moment this one is tried.
  configfs_mounted || mount -t configfs none /sys/kernel/config 2>/dev/null ||
    wait_for 50 configfs_mounted || fail "configfs"
  g=/sys/kernel/config/usb_gadget/$1
  mkdir -p $g/strings/0x409 $g/configs/c.1/strings/0x409 $g/functions/ffs.$1 || fail "gadget $1 in configfs"
  echo 0x1f3a > $g/idVendor
  echo 0x1000 > $g/idProduct
  echo 0x0100 > $g/bcdDevice
  echo 0x0200 > $g/bcdUSB
  echo $2 > $g/strings/0x409/serialnumber
  echo Zepharo > $g/strings/0x409/manufacturer
  echo "Clock gadget" > $g/strings/0x409/product
  echo "Bulk-only storage" > $g/configs/c.1/strings/0x409/configuration
  echo 100 > $g/configs/c.1/MaxPower
  ln -s $g/functions/ffs.$1 $g/configs/c.1/
  mkdir -p /dev/ffs-$1
  mount -t functionfs $1 /dev/ffs-$1 || fail "functionfs of gadget $1"
  /vm/vx_clock_gadget /dev/ffs-$1 &
  wait_for 100 test -e /dev/ffs-$1/ep2 || fail "the firmware of gadget $1 wrote no descriptors"
}
