#!/bin/sh
# The service VM's check (scripts/vm-service-test builds the VM): runs as the unit
# vx-service-check.service in a Debian guest booted with systemd, where our .deb is installed as
# a user installs it. Makes a clock gadget on dummy_hcd (firmware tests/vm/clock_gadget.cpp,
# which appends every date-time command it takes to a file of records), turns the background
# service on as the README says (systemctl enable --now vellumark-sync), sees it set the
# gadget's clock on second boundaries and say so in the journal, plugs in a second gadget and
# sees it set too, turns the service off (systemctl disable, systemctl stop) and sees it stop
# cleanly and send nothing more. One "VXCHECK PASS|FAIL <name> (...)" line per check on the
# serial console, then "VXCHECK DONE" and "VXVM END"; the unit powers the machine off when this
# ends.
. /vm/guest.sh

unit=vellumark-sync
serial=VX00000000000001
records=/run/vx-clock.records
serial2=VX00000000000002
records2=/run/vx-clock2.records
passed=0
failed=0
pass() { echo "VXCHECK PASS $*"; passed=$((passed + 1)); }
check_failed() { echo "VXCHECK FAIL $*"; failed=$((failed + 1)); }
finish() {
  echo "VXCHECK DONE $passed passed, $failed failed"
  echo "VXVM END"
  exit 0
}
# A step the checks after it need.
fail() { check_failed "$1"; finish; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }
# sets [file]: the date-time commands a gadget took (the first gadget's by default).
sets() { wc -l <"${1:-$records}"; }
three_sets() { [ "$(sets "$@")" -ge 3 ]; }
# phase_error [file]: the worst distance, in microseconds, between a command's arrival and the
# second it carried.
phase_error() {
  local worst=0 carried arrival error
  while read -r carried arrival; do
    error=$((arrival - carried * 1000000))
    [ $error -lt 0 ] && error=$((-error))
    [ $error -gt $worst ] && worst=$error
  done <"${1:-$records}"
  echo $worst
}
echo "VXVM booted: $(uname -r), $(systemctl --version | head -n 1)"

# Installed as the package leaves it: present and off.
state=$(systemctl is-enabled $unit 2>&1)
if [ "$state" = disabled ]; then pass unit_installed_disabled
else check_failed "unit_installed_disabled (is-enabled says: $state)"; fi

# The gadget, plugged in; udev done with it.
load_modules || fail "loading the kernel modules"
: >"$records"
export VX_CLOCK_RECORDS=$records
make_gadget clock $serial
udc=$(ls /sys/class/udc | head -n 1)
echo "$udc" >/sys/kernel/config/usb_gadget/clock/UDC || fail "binding the gadget to $udc"
gadget_node() {
  for s in /sys/class/scsi_generic/*; do
    grep -q USB-MSDC "$s/device/model" 2>/dev/null && return 0
  done
  return 1
}
wait_for 600 gadget_node || fail "the gadget's SCSI generic node"
udevadm settle --timeout=60 || echo "VXVM udev not settled"

# On, as a user turns it on.
out=$(systemctl enable --now $unit 2>&1) || check_failed "unit_enable_now ($out)"
if [ "$(systemctl is-enabled $unit)" = enabled ] && [ "$(systemctl is-active $unit)" = active ]; then
  pass unit_started
else
  check_failed "unit_started ($(systemctl status --no-pager $unit 2>&1 | head -n 20 | tr '\n' '|'))"
fi

# It sets the gadget, once a second (the period's default), each command arriving at the second
# it carries: within 100 ms of the boundary under TCG (the engine aims at 10 ms; a shared host's
# emulation adds the rest).
if wait_for 300 three_sets; then
  worst=$(phase_error)
  restarts=$(systemctl show -p NRestarts --value $unit)
  if [ $worst -le 100000 ] && [ "$restarts" = 0 ]; then
    pass "unit_sets_gadget ($(sets) sets, worst phase error $((worst / 1000)) ms)"
  else
    check_failed "unit_sets_gadget (worst phase error $((worst / 1000)) ms, restarts $restarts)"
  fi
else
  check_failed "unit_sets_gadget ($(sets) sets in 30 s; $(journalctl -u $unit -o cat --no-pager | tail -n 5 | tr '\n' '|'))"
fi

# A second gadget plugged in while the service runs (on dummy_hcd's second controller): set too,
# from the next period on, and the first still set.
: >"$records2"
export VX_CLOCK_RECORDS=$records2
make_gadget clock2 $serial2
udc2=$(ls /sys/class/udc | sed -n 2p)
before=$(sets)
if [ -n "$udc2" ] && echo "$udc2" >/sys/kernel/config/usb_gadget/clock2/UDC &&
   wait_for 300 three_sets "$records2"; then
  worst=$(phase_error "$records2")
  if [ $worst -le 100000 ] && [ "$(sets)" -gt "$before" ]; then
    pass "unit_sets_gadget_plugged_in_later ($(sets "$records2") sets, worst phase error $((worst / 1000)) ms)"
  else
    check_failed "unit_sets_gadget_plugged_in_later (worst phase error $((worst / 1000)) ms, first gadget $before then $(sets) sets)"
  fi
else
  check_failed "unit_sets_gadget_plugged_in_later (controller '$udc2', $(sets "$records2") sets in 30 s)"
fi

# Each send in the journal, with the gadget's serial and its result.
if journalctl -u $unit -o cat --no-pager | grep -i "^$serial .* ok " >/dev/null; then
  pass unit_journal
else
  check_failed "unit_journal ($(journalctl -u $unit -o cat --no-pager | tail -n 5 | tr '\n' '|'))"
fi

# Off: not started at the next boot, and stopped now: the tool ends on SIGTERM with exit code 0
# (not killed by it), within two seconds of systemctl's call (systemctl alone takes a few
# hundred milliseconds under TCG), and the gadget hears nothing more. How the main process ended
# is in systemd's debug log: once a stopped unit is unloaded, systemctl show no longer knows.
out=$(systemctl disable $unit 2>&1) || check_failed "unit_disable ($out)"
systemctl log-level debug
start=$(now_ms)
out=$(systemctl stop $unit 2>&1) || check_failed "unit_stop ($out)"
took=$(($(now_ms) - start))
systemctl log-level info
stopped_sets=$(($(sets) + $(sets "$records2")))
active=$(systemctl is-active $unit)
enabled=$(systemctl is-enabled $unit)
ended=$(journalctl -u $unit -o cat --no-pager | sed -n 's/.*Main process exited, //p' | tail -n 1)
if [ "$active" = inactive ] && [ "$enabled" = disabled ] && [ $took -le 2000 ] &&
   [ "${ended#code=exited, status=0/SUCCESS}" != "$ended" ]; then
  pass "unit_stopped_cleanly (stop took $took ms)"
else
  check_failed "unit_stopped_cleanly ($active, $enabled, main process exited: ${ended:-?}, stop took $took ms)"
fi
sleep 3
after=$(($(sets) + $(sets "$records2") - stopped_sets))
if [ $after -eq 0 ]; then pass unit_stopped_sends_nothing
else check_failed "unit_stopped_sends_nothing ($after sets after the stop)"; fi
finish
