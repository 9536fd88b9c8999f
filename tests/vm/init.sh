#!/bin/busybox sh
# /init of the VM rig's initramfs (scripts/vm-test builds it): mounts what the checks need,
# starts udevd, loads the kernel's USB, SCSI and gadget modules, makes the clock gadget a USB
# device on dummy_hcd (configfs gadget, FunctionFS, our firmware), waits for the storage units,
# runs the checks and the benchmark, and powers the machine off. Everything it says goes to
# the serial console; "VXVM END" closes the run. The steps the service VM shares are in
# /vm/guest.sh (tests/vm/guest.sh).
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
mount -t tmpfs run /run
echo "VXVM booted"
. /vm/guest.sh

fail() {
  echo "VXCHECK FAIL $1"
  echo "VXCHECK DONE 0 passed, 1 failed"
  echo "VXVM END"
  poweroff -f
}

# udev as on a desktop: udevd with the rules of its package and systemd's seat rules (ours is
# installed by a check, as a user installs it), and the user (uid 1000) at the seat, as
# systemd-logind records an active session, which udev's uaccess reads.
mkdir -p /run/udev /run/systemd/seats
printf 'ACTIVE=c1\nACTIVE_UID=1000\n' >/run/systemd/seats/seat0
SYSTEMD_LOG_TARGET=console /lib/systemd/systemd-udevd >/tmp/udevd.log 2>&1 &
wait_for 100 test -S /run/udev/control || fail "udevd did not start: $(cat /tmp/udevd.log)"

load_modules

# The clock gadget, on the first controller.
make_gadget clock VX00000000000001
G=/sys/kernel/config/usb_gadget/clock
udc=$(ls /sys/class/udc | head -n 1)
echo "$udc" > $G/UDC || fail "binding the gadget to $udc"

# A second clock gadget on the second controller, plugged in (bound) by a check of two gadgets.
make_gadget clock2 VX00000000000002
G2=/sys/kernel/config/usb_gadget/clock2
udc2=$(ls /sys/class/udc | sed -n 2p)
[ -n "$udc2" ] || fail "dummy_hcd gave no second controller"

# The six storage units (gadget, qemu disk, look-alike, the reader's two, the stick), each with
# its SCSI generic node, and udev done with them.
count_sg() { [ "$(ls /sys/class/scsi_generic 2>/dev/null | wc -l)" -ge 6 ]; }
wait_for 600 count_sg || fail "six SCSI generic nodes (have: $(ls /sys/class/scsi_generic))"
count_disks() { [ "$(ls /sys/block | grep -c sd)" -ge 6 ]; }
wait_for 100 count_disks
udevadm settle --timeout=60 || echo "VXVM udev not settled"
echo "VXVM devices ready"
for b in /sys/block/sd*; do
  echo "VXVM disk ${b##*/}: $(cat $b/device/vendor) $(cat $b/device/model) $(cat $b/device/rev) $(ls $b/device/scsi_generic)"
done

/vm/vx_vm_checks $G/UDC "$udc" /vm/vellumark.bin /tmp $G2/UDC "$udc2"
echo "VXVM checks exited $?"

# The benchmark, on the gadget as it is now (its node may have a new name after the replugs).
node=""
for s in /sys/class/scsi_generic/*; do
  if grep -q "^1.00" "$s/device/rev" && grep -q "USB-MSDC" "$s/device/model"; then node=/dev/${s##*/}; fi
done
chown 0:0 "$node" 2>/dev/null
mkdir -p /tmp/benchlog
/vm/bench_live_scsi "$node" /tmp/benchlog/ 50
# The phase error of the clock engine against the time read first, on both gadgets (the second
# plugged in again), for as many rounds as the kernel's command line says.
rounds=$(sed -n 's/.*vx_phase_rounds=\([0-9]*\).*/\1/p' /proc/cmdline)
/vm/bench_sync_phase "${rounds:-20}" $G2/UDC "$udc2"
echo "VXVM END"
poweroff -f
