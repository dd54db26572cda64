#!/bin/sh
# Plugs the virtual USB printer in or pulls it out. The printer is a configfs gadget with the
# usb_f_printer function on dummy_hcd's device controller; when it is plugged in, dummy_hcd's host
# side enumerates it, the real usblp driver binds and /dev/usb/lp0 appears, and what is written
# there can be read from /dev/g_printer0.
# Usage: printer.sh in|out
set -e
config=/sys/kernel/config
gadget=$config/usb_gadget/rigprinter
case "${1:-}" in
in)
  grep -q " $config configfs" /proc/mounts || mount -t configfs configfs $config
  udc=$(ls /sys/class/udc | head -n 1)
  [ -n "$udc" ] || { echo "printer.sh: no USB device controller (is dummy_hcd loaded?)" >&2; exit 1; }
  if [ ! -d $gadget/functions/printer.usb0 ]; then
    mkdir -p $gadget
    # The NetChip ids of the kernel's own printer gadget.
    echo 0x0525 >$gadget/idVendor
    echo 0xa4a8 >$gadget/idProduct
    echo 0x0200 >$gadget/bcdUSB
    mkdir -p $gadget/strings/0x409
    echo RIG0001 >$gadget/strings/0x409/serialnumber
    echo Rig >$gadget/strings/0x409/manufacturer
    echo "Rig Receipt Printer" >$gadget/strings/0x409/product
    mkdir -p $gadget/functions/printer.usb0
    echo "MFG:Rig;MDL:Receipt;CMD:ESCPOS;CLS:PRINTER;" >$gadget/functions/printer.usb0/pnp_string
    echo 10 >$gadget/functions/printer.usb0/q_len
    mkdir -p $gadget/configs/c.1/strings/0x409
    echo printer >$gadget/configs/c.1/strings/0x409/configuration
    ln -s $gadget/functions/printer.usb0 $gadget/configs/c.1/
  fi
  echo "$udc" >$gadget/UDC
  echo "printer.sh: printer plugged in ($udc)"
  ;;
out)
  echo "" >$gadget/UDC
  echo "printer.sh: printer pulled out"
  ;;
*)
  echo "usage: printer.sh in|out" >&2
  exit 2
  ;;
esac
