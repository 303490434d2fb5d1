#!/bin/sh
# VexoNet's privileged helper: installs or removes the system pieces that send .vexo look-ups
# to the local DNS server (our NSS module in the hosts line of nsswitch.conf and its port
# file) and redirect 127.0.0.1:443 to the TLS proxy (an nftables table and the oneshot unit
# that loads it at boot).
#
#   install-helper.sh install <label> --dns-port N --proxy-port N --pac-port N [--root DIR]
#   install-helper.sh uninstall <label> [--root DIR]
#
# pkexec runs it only from its fixed root-owned place. --root DIR (sandbox, never under
# pkexec) prefixes every system path with DIR, and nothing is loaded into the kernel.
set -u
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
umask 022

die() {
    echo "install-helper: $*" >&2
    exit 1
}

# 1 when the path and every folder above it are root's and writable by nobody else. A
# sticky folder (such as /tmp) may be writable by others: only root can rename or remove
# the root-owned entry inside it.
root_owned_chain() {
    p=$(readlink -f -- "$1") || return 1
    first=1
    while :; do
        uid=$(stat -L -c %u -- "$p") || return 1
        mode=$(stat -L -c %a -- "$p") || return 1
        [ "$uid" = 0 ] || return 1
        if [ $(( 0$mode & 18 )) -ne 0 ]; then
            [ $first = 0 ] && [ -d "$p" ] && [ $(( 0$mode & 512 )) -ne 0 ] || return 1
        fi
        [ "$p" = / ] && return 0
        first=0
        p=$(dirname -- "$p")
    done
}

port_ok() {
    case $1 in '' | *[!0-9]* | 0*) return 1 ;; esac
    [ ${#1} -le 5 ] && [ "$1" -ge 1 ] && [ "$1" -le 65535 ]
}

[ $# -ge 2 ] || die "usage: install-helper.sh install|uninstall <label> [options]"
action=$1
label=$2
shift 2
case $action in install | uninstall) ;; *) die "unknown action: $action" ;; esac
case $label in '' | *[!a-z]*) die "bad label: $label" ;; esac
[ ${#label} -ge 2 ] && [ ${#label} -le 15 ] || die "bad label: $label"

dns_port=
proxy_port=
pac_port=
root=
have_root=0
while [ $# -gt 0 ]; do
    [ $# -ge 2 ] || die "missing value for $1"
    case $1 in
    --dns-port) dns_port=$2 ;;
    --proxy-port) proxy_port=$2 ;;
    --pac-port) pac_port=$2 ;;
    --root) root=$2; have_root=1 ;;
    *) die "unknown option: $1" ;;
    esac
    shift 2
done

if [ "$(id -u)" = 0 ]; then
    root_owned_chain "$0" || die "refusing to run: $0 or a folder above it is writable by others than root"
fi
if [ $have_root = 1 ]; then
    [ -z "${PKEXEC_UID:-}" ] || die "refusing --root under pkexec"
    case $root in /*) ;; *) die "--root needs an absolute path" ;; esac
    [ -d "$root" ] || die "--root: no such folder: $root"
    root=${root%/}
elif [ "$(id -u)" != 0 ]; then
    die "must run as root (through pkexec)"
fi
if [ "$action" = install ]; then
    port_ok "$dns_port" || die "bad --dns-port: $dns_port"
    port_ok "$proxy_port" || die "bad --proxy-port: $proxy_port"
    port_ok "$pac_port" || die "bad --pac-port: $pac_port"
fi

etc=$root/etc/vexonet
conf=$etc/resolver-$label.conf
nft_file=$etc/vexonet-$label.nft
unit=vexonet-$label-redirect.service
unit_file=$root/etc/systemd/system/$unit
nsswitch=$root/etc/nsswitch.conf

# Replaces file with the text on standard input when it differs, keeping an existing file's
# owner and mode (new files: mode given).
put() {
    f=$1
    tmp=$f.vexonet-new
    cat >"$tmp" || { rm -f "$tmp"; return 1; }
    if [ -e "$f" ] && cmp -s "$tmp" "$f"; then
        rm -f "$tmp"
        return 0
    fi
    if [ -e "$f" ]; then
        chmod --reference="$f" "$tmp" && chown --reference="$f" "$tmp"
    else
        chmod "$2" "$tmp"
    fi || { rm -f "$tmp"; return 1; }
    mv -f "$tmp" "$f"
}

if [ "$action" = install ]; then
    [ -f "$nsswitch" ] || die "no $nsswitch"
    grep -q '^hosts:' "$nsswitch" || die "no hosts line in $nsswitch"
    mkdir -p "$etc" "$root/etc/systemd/system" || die "cannot create $etc"
    printf '# VexoNet: the local DNS server that libnss_vexo asks for .%s names\nport=%s\n' \
        "$label" "$dns_port" | put "$conf" 644 || die "cannot write $conf"
    cat <<EOF | put "$nft_file" 644 || die "cannot write $nft_file"
# VexoNet: connections to 127.0.0.1:443 go to the .$label TLS proxy.
table ip vexonet
delete table ip vexonet
table ip vexonet {
	chain output {
		type nat hook output priority -100; policy accept;
		ip daddr 127.0.0.1 tcp dport 443 redirect to :$proxy_port
	}
}
EOF
    cat <<EOF | put "$unit_file" 644 || die "cannot write $unit_file"
[Unit]
Description=VexoNet: redirect 127.0.0.1:443 to the .$label TLS proxy
After=network-pre.target

[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/usr/sbin/nft -f /etc/vexonet/vexonet-$label.nft
ExecStop=/usr/sbin/nft delete table ip vexonet

[Install]
WantedBy=multi-user.target
EOF
    # Our module right after "files" (or first), once; nothing else on the line changes.
    sed -E '0,/^hosts:/{/^hosts:/{/[[:space:]]vexo([[:space:]]|$)/!{s/([[:space:]])files([[:space:]]|$)/\1files vexo [NOTFOUND=return]\2/;t;s/^hosts:/hosts: vexo [NOTFOUND=return]/}}}' \
        "$nsswitch" | put "$nsswitch" 644 || die "cannot write $nsswitch"
    if [ -n "$root" ]; then
        systemctl --root="$root" --quiet enable "$unit" 2>/dev/null || die "cannot enable $unit"
    else
        nft -f "$nft_file" || die "nft refused $nft_file"
        systemctl daemon-reload 2>/dev/null
        systemctl --quiet enable "$unit" 2>/dev/null || die "cannot enable $unit"
    fi
    exit 0
fi

# uninstall: exactly what install added
status=0
if [ -e "$unit_file" ]; then
    if [ -n "$root" ]; then
        systemctl --root="$root" --quiet disable "$unit" 2>/dev/null
    else
        systemctl --quiet disable "$unit" 2>/dev/null
    fi
    rm -f "$root/etc/systemd/system/multi-user.target.wants/$unit" "$unit_file" || status=1
    [ -n "$root" ] || systemctl daemon-reload 2>/dev/null
fi
if [ -z "$root" ] && nft list table ip vexonet >/dev/null 2>&1; then
    nft delete table ip vexonet || status=1
fi
rm -f "$nft_file" "$conf" || status=1
rmdir "$etc" 2>/dev/null
if [ -f "$nsswitch" ] && grep -q '^hosts:.* vexo \[NOTFOUND=return\]' "$nsswitch"; then
    sed -E '/^hosts:/s/ vexo \[NOTFOUND=return\]//' "$nsswitch" | put "$nsswitch" 644 || status=1
fi
[ $status = 0 ] || die "some pieces could not be removed"
exit 0
