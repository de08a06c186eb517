#!/usr/bin/env bash
# Runs one command as root inside a small virtual machine with a real Linux
# HID stack (uhid, hid-generic, hidraw) and a real USB one (usbhid over the
# dummy host controller, whose three device-side controllers dummy_udc.0-2
# take HID gadgets made through configfs) and exits with its status.
#
#   scripts/qemu-test.sh COMMAND [ARGS...]
#
# The guest boots Debian's own kernel under qemu (software emulation, one
# CPU), shares the host's root read-only over 9p, chroots into it and runs
# COMMAND in the current directory; /run is a fresh tmpfs there and HOME and
# TMPDIR point into it (/tmp stays the host's, read-only, since the build may
# live there). No udev daemon runs in the guest.
#
# Environment:
#   QZ47_QEMU_CACHE   folder for the guest's boot files and console logs
#                     (default: ./qemu-cache)
#   QZ47_QEMU_KERNELS folder for the kernel and its modules, one per machine,
#                     shared by guests that start at once (default:
#                     ${XDG_CACHE_HOME:-~/.cache}/qz47flash/qemu-kernels)
#   QZ47_QEMU_TIMEOUT seconds before the guest is stopped (default: 600)
#   QZ47_QEMU_CPU     qemu's -cpu (default: max; wine's Windows programs need
#                     max,smap=off,umip=off: with those on, the guest kernel
#                     faults on them under software emulation)
#   QZ47_QEMU_MEMORY  the guest's memory in MB (default: 1024)
#   QZ47_QEMU_LOG     file for the guest console (default: in QZ47_QEMU_CACHE,
#                     named after the command or the script it runs)
#
# Exit status: COMMAND's; 77 when qemu or busybox cannot be installed here;
# 1 when the kernel cannot be fetched or the guest ends without a result.
set -euo pipefail

if [ $# -eq 0 ]; then
    echo "usage: $0 COMMAND [ARGS...]" >&2
    exit 2
fi

cache="${QZ47_QEMU_CACHE:-$PWD/qemu-cache}"
timeout_s="${QZ47_QEMU_TIMEOUT:-600}"
cpu="${QZ47_QEMU_CPU:-max}"
memory="${QZ47_QEMU_MEMORY:-1024}"
kernels="${QZ47_QEMU_KERNELS:-${XDG_CACHE_HOME:-$HOME/.cache}/qz47flash/qemu-kernels}"
mkdir -p "$cache" "$kernels"
cache="$(cd "$cache" && pwd)"
# Guests run side by side: each writes a console log of its own.
if [[ ${1##*/} == sh && $# -gt 1 ]]; then guest_name=${2##*/}; else guest_name=${1##*/}; fi
log="${QZ47_QEMU_LOG:-$cache/console-${guest_name%.sh}.log}"

say() { echo "qemu-test: $*" >&2; }

# One guest installs the tools and fetches the kernel while the others
# starting at the same time wait; each lets go once it has its boot files.
exec 9>"$kernels/.lock"
flock 9

# --- tools ------------------------------------------------------------------

have_tools() {
    command -v qemu-system-x86_64 >/dev/null && command -v depmod >/dev/null &&
        command -v modprobe >/dev/null && command -v strace >/dev/null && [ -x /bin/busybox ] &&
        ! ldd /bin/busybox >/dev/null 2>&1  # must be the static build
}

apt_updated=0
apt_update_once() {
    if [ "$apt_updated" -eq 0 ]; then
        apt-get update -qq >&2 || return 1
        apt_updated=1
    fi
}

if ! have_tools; then
    say "installing qemu-system-x86, busybox-static, kmod and strace"
    if [ "$(id -u)" -ne 0 ]; then
        say "SKIP: qemu is missing and installing it needs root"
        exit 77
    fi
    if ! { apt_update_once && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        qemu-system-x86 busybox-static kmod strace >&2; } || ! have_tools; then
        say "SKIP: qemu-system-x86, busybox-static, kmod or strace cannot be installed"
        exit 77
    fi
fi

# --- kernel -----------------------------------------------------------------

modules=(uhid hid-generic usbhid dummy_hcd libcomposite usb_f_hid 9p 9pnet_virtio virtio_pci)
# Three full-speed controllers: one board on each of three root ports.
dummy_hcd_options="num=3 is_high_speed=0 is_super_speed=0"

# The versioned kernel package that linux-image-amd64 points to.
kernel_package() {
    apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ { print $2; exit }'
}

# Unpacks the package into a scratch folder and keeps only the kernel and the
# modules the guest loads, in load order ($kdir/modules.order).
fetch_kernel() {
    local package="$1" kdir="$2"
    local scratch="$kernels/scratch"
    rm -rf "$scratch" && mkdir -p "$scratch"
    say "downloading $package"
    (cd "$scratch" && apt-get -qq -o APT::Sandbox::User=root download "$package" >&2)
    dpkg-deb -x "$scratch"/"$package"_*.deb "$scratch/root"
    local version="${package#linux-image-}"
    local root="$scratch/root"
    if [ ! -d "$root/lib/modules/$version" ] && [ -d "$root/usr/lib/modules/$version" ]; then
        mkdir -p "$root/lib/modules" && ln -s "../../usr/lib/modules/$version" "$root/lib/modules/$version"
    fi
    depmod -b "$root" "$version"
    local staged="$kdir.new"
    rm -rf "$staged" && mkdir -p "$staged/modules"
    cp "$root/boot/vmlinuz-$version" "$staged/vmlinuz"
    local module path
    for module in "${modules[@]}"; do
        modprobe -d "$root" -S "$version" --show-depends "$module" | awk '$1 == "insmod" { print $2 }'
    done | while read -r path; do
        local name
        name="$(basename "$path")"
        # busybox insmod takes plain modules only
        case "$name" in
        *.ko.xz) xz -dc "$path" >"$staged/modules/${name%.xz}" && name="${name%.xz}" ;;
        *.ko.zst) zstd -qdc "$path" >"$staged/modules/${name%.zst}" && name="${name%.zst}" ;;
        *) cp "$path" "$staged/modules/$name" ;;
        esac
        if ! grep -qx "$name" "$staged/modules.order" 2>/dev/null; then
            echo "$name" >>"$staged/modules.order"
        fi
    done
    echo "${modules[*]}" >"$staged/modules.wanted"
    rm -rf "$kdir" && mv "$staged" "$kdir"
    rm -rf "$scratch"
}

kdir="$(ls -d "$kernels"/kernel-* 2>/dev/null | grep -v '\.new$' | sort | tail -n 1 || true)"
# A cache made for another list of modules is made again.
if [ -n "$kdir" ] && [ "$(cat "$kdir/modules.wanted" 2>/dev/null)" != "${modules[*]}" ]; then
    rm -rf "$kdir"
    kdir=
fi
if [ -z "$kdir" ] || [ ! -f "$kdir/modules.order" ]; then
    package="$(kernel_package)"
    if [ -z "$package" ]; then
        apt_update_once || true
        package="$(kernel_package)"
    fi
    if [ -z "$package" ]; then
        say "cannot resolve the kernel package behind linux-image-amd64"
        exit 1
    fi
    kdir="$kernels/kernel-${package#linux-image-}"
    fetch_kernel "$package" "$kdir"
fi

# --- initramfs --------------------------------------------------------------

work="$(mktemp -d "$cache/run.XXXXXX")"
trap 'rm -rf "$work"' EXIT
initrd="$work/initrd"
mkdir -p "$initrd"/{bin,dev,proc,sys,host,modules}
cp /bin/busybox "$initrd/bin/busybox"
cp "$kdir"/modules/* "$initrd/modules/"
cp "$kdir/modules.order" "$initrd/modules.order"
cp "$kdir/vmlinuz" "$work/vmlinuz"
kernel_name=$(basename "$kdir")
exec 9>&-

# The command, run in the guest from the current directory.
{
    echo "cd $(printf '%q' "$PWD") || exit 1"
    echo "export HOME=/run/tmp TMPDIR=/run/tmp XDG_RUNTIME_DIR=/run/user QZ47_QEMU_GUEST=1 QT_QPA_PLATFORM=offscreen"
    printf 'exec'
    printf ' %q' "$@"
    echo
} >"$initrd/command.sh"

echo "dummy_hcd.ko $dummy_hcd_options" >"$initrd/modules.options"

cat >"$initrd/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for module in $(cat /modules.order); do
    options=$(sed -n "s/^$module //p" /modules.options)
    insmod "/modules/$module" $options || echo "qemu-guest: cannot load $module"
done
status=1
if mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=262144,cache=loose hostroot /host; then
    mount -t proc proc /host/proc
    mount -t sysfs sysfs /host/sys
    mount -t configfs configfs /host/sys/kernel/config 2>/dev/null
    mount -t devtmpfs devtmpfs /host/dev
    mount -t tmpfs tmpfs /host/run
    mkdir -p /host/run/user /host/run/tmp /host/dev/pts /host/dev/shm
    mount -t devpts devpts /host/dev/pts
    mount -t tmpfs tmpfs /host/dev/shm
    cp /command.sh /host/run/qz47-command.sh
    chroot /host /bin/sh /run/qz47-command.sh
    status=$?
else
    echo "qemu-guest: cannot mount the host's root"
fi
echo "QZ47-QEMU-EXIT=$status"
sync
poweroff -f
EOF
chmod +x "$initrd/init"
(cd "$initrd" && find . | /bin/busybox cpio -o -H newc 2>/dev/null | gzip -1) >"$work/initrd.gz"

# --- boot -------------------------------------------------------------------

say "booting $kernel_name (log: $log)"
started=$(date +%s)
set +e
timeout --foreground "$timeout_s" qemu-system-x86_64 \
    -machine q35,accel=tcg -cpu "$cpu" -smp 1 -m "$memory" \
    -nic none -display none -serial stdio -monitor none -no-reboot \
    -kernel "$work/vmlinuz" -initrd "$work/initrd.gz" \
    -append "console=ttyS0 panic=-1 quiet loglevel=3" \
    -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
    </dev/null 2>&1 | sed -u 's/\r//g' | tee "$log"
qemu_status=${PIPESTATUS[0]}
set -e
say "guest ran $(($(date +%s) - started)) s"

result="$(sed -n 's/^QZ47-QEMU-EXIT=\([0-9]*\)$/\1/p' "$log" | tail -n 1)"
if [ -z "$result" ]; then
    if [ "$qemu_status" -eq 124 ]; then
        say "the guest did not finish within $timeout_s s"
    else
        say "the guest ended without a result (qemu status $qemu_status)"
    fi
    exit 1
fi
exit "$result"
