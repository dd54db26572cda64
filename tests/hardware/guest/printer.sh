#!/bin/sh
# Plugs a virtual USB printer in or pulls it out. The printer is a configfs gadget with the
# usb_f_printer function on one of dummy_hcd's device controllers; when it is plugged in, dummy_hcd's
# host side enumerates it, the real usblp driver binds and /dev/usb/lpN appears, and what is written
# there can be read from /dev/g_printerN. The first printer is the one every test uses; the second,
# of the same model with another serial number, goes on the second controller.
# Usage: printer.sh in|out [1|2]
set -e
config=/sys/kernel/config
number=${2:-1}
gadget=$config/usb_gadget/rigprinter
function=printer.usb0
[ "$number" = 1 ] || { gadget=$config/usb_gadget/rigprinter$number; function=printer.usb$((number - 1)); }
case "${1:-}" in
in)
  grep -q " $config configfs" /proc/mounts || mount -t configfs configfs $config
  udc=$(ls /sys/class/udc | sed -n "${number}p")
  [ -n "$udc" ] || { echo "printer.sh: no USB device controller $number (is dummy_hcd loaded with num=2?)" >&2; exit 1; }
  if [ ! -d $gadget/functions/$function ]; then
    mkdir -p $gadget
    # The NetChip ids of the kernel's own printer gadget.
    echo 0x0525 >$gadget/idVendor
    echo 0xa4a8 >$gadget/idProduct
    echo 0x0200 >$gadget/bcdUSB
    mkdir -p $gadget/strings/0x409
    echo RIG000$number >$gadget/strings/0x409/serialnumber
    echo Rig >$gadget/strings/0x409/manufacturer
    echo "Rig Receipt Printer" >$gadget/strings/0x409/product
    mkdir -p $gadget/functions/$function
    # The gadget gives the device ID's length two bytes short (its length field leaves itself
    # out), so the host would lose the last two characters: two spare ones go at the end.
    printf '%s' "MFG:Rig;MDL:Receipt Printer;CMD:ESC/POS;CLS:PRINTER;;;" >$gadget/functions/$function/pnp_string
    echo 10 >$gadget/functions/$function/q_len
    mkdir -p $gadget/configs/c.1/strings/0x409
    echo printer >$gadget/configs/c.1/strings/0x409/configuration
    ln -s $gadget/functions/$function $gadget/configs/c.1/
  fi
  echo "$udc" >$gadget/UDC
  echo "printer.sh: printer $number plugged in ($udc)"
  ;;
out)
  echo "" >$gadget/UDC
  echo "printer.sh: printer $number pulled out"
  ;;
*)
  echo "usage: printer.sh in|out [1|2]" >&2
  exit 2
  ;;
esac
