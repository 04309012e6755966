#!/usr/bin/env bash
# A real transfer between two engines behind NAT routers, over the UDP
# stream, next to the same transfer over TCP and libtorrent's uTP, at
# several loss rates.
#
# Every run gets a lab of its own (namespaces made here, inside a private
# network and mount namespace of the script's own; nothing reaches the host
# network; addresses of 198.18.0.0/15 only): home 0 (198.19.1.2) behind
# router 0 (198.18.1.2), home 1 (198.19.2.2) behind router 1 (198.18.2.2),
# an internet host between them with lf-rendezvous and opentracker at
# 198.18.0.1. The routers masquerade and drop unsolicited packets on their
# WAN side. A seeds in home 0, B downloads in home 1 and is measured with
# GNU time (wall, CPU seconds user + system, peak RSS).
#   udp: B reaches A only through a hole-punched UDP stream.
#   tcp: router 0 forwards TCP port 6881 to A, and B is pointed at a
#        rendezvous address that never answers, so it never tries UDP.
#   utp: libtorrent on both sides, uTP only (bench/udp/lt_utp.py, run by
#        /usr/bin/python3), router 0 forwarding UDP port 6881 to the seeder.
# Loss: nft on the internet host drops LOSS % of all forwarded packets (both
# directions, TCP and UDP alike).
#
# The links are bound by the streams' windows and timers, not by the CPU, so
# up to JOBS labs run at once. The runs of a loss rate alternate the modes
# (the order reverses on even runs); the slowest loss rates start first.
# Each run has a cap of CAP seconds; one that does not finish by then is
# reported with what it had ("not finished in 300 s, 31.0 MiB of 64").
# Figures are medians of RUNS runs: wall (a run that did not finish counts
# as longer than every finished one), throughput (file size over wall, or
# what arrived over the cap), CPU and peak RSS. A udp run that needed more
# than one stream (a dropped connection) is marked. Every finished download
# is compared with the seeded file. Beside the runs, an idle seeder (no
# peer) shows the CPU its UDP server thread spends; the load average is
# sampled throughout.
#   bench/udp/run_udp_lab_bench.sh [MIB] [RUNS]
# LOSSES="0 1 5 10" picks the loss rates; MODES="udp tcp utp" the transports;
# CAP=300 the cap in seconds; JOBS=4 the labs at once; IDLE=60 the seconds
# of the idle measurement (0: none); MIB_AT_LOSS="5:4 10:2" a smaller file
# at some loss rates. The per-run lines and the table go to stdout; logs of
# runs that failed are kept under $LF_UDP_BENCH_KEEP (default /tmp).
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)

if [[ -z ${LF_UDP_BENCH_INSIDE:-} ]]; then
    # shellcheck disable=SC2016  # expanded by the inner shell
    exec unshare --net --mount -- env LF_UDP_BENCH_INSIDE=1 bash -c \
        'mount -t tmpfs none /run/netns 2>/dev/null || mkdir -p /run/netns; ip link set lo up && exec "$0" "$@"' \
        "$0" "$@"
fi

build=${LF_BUILD_DIR:-$here/build}
size_mib=${1:-64}
runs=${2:-3}
losses=${LOSSES:-0 1 5 10}
modes=${MODES:-udp tcp utp}
cap=${CAP:-300}
jobs_max=${JOBS:-4}
idle=${IDLE:-60}
keep=${LF_UDP_BENCH_KEEP:-/tmp}
for p in "$build/tools/lf-get/lf-get" "$build/tools/lf-rendezvous/lf-rendezvous"; do
    [[ -x $p ]] || { echo "no $p: build lf-get and lf-rendezvous first" >&2; exit 1; }
done
work=$(mktemp -d)
chmod 755 "$work"
# The programs as they were at the start (a rebuild meanwhile changes
# nothing here).
mkdir -p "$work/bin" "$work/res"
cp "$build/tools/lf-get/lf-get" "$build/tools/lf-rendezvous/lf-rendezvous" "$work/bin/"
lfget=$work/bin/lf-get
rendezvous=$work/bin/lf-rendezvous
lt=$here/bench/udp/lt_utp.py

declare -a cell_pids=()
sampler=
cleanup() {
    local p n
    [[ -n $sampler ]] && kill "$sampler" 2>/dev/null
    for p in "${cell_pids[@]}"; do kill "$p" 2>/dev/null || true; done
    # Every namespace here is this script's (its own /run/netns).
    for n in $(ip netns list 2>/dev/null | awk '{print $1}'); do
        for p in $(ip netns pids "$n" 2>/dev/null); do kill "$p" 2>/dev/null || true; done
    done
    sleep 0.5
    for n in $(ip netns list 2>/dev/null | awk '{print $1}'); do ip netns del "$n" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
ns() { local n=$1; shift; ip netns exec "$n" "$@"; }

# ---- a lab: namespaces lfi$tag (internet), lfr1/2$tag, lfh1/2$tag ----
lab_up() {  # TAG
    local tag=$1 inet=lfi$1 i rt hm
    ip netns add "$inet" || return 1
    ns "$inet" ip link set lo up
    ns "$inet" ip addr add 198.18.0.1/32 dev lo
    ns "$inet" sysctl -qw net.ipv4.ip_forward=1
    for i in 1 2; do
        rt=lfr$i$tag hm=lfh$i$tag
        ip netns add "$rt" && ip netns add "$hm" || return 1
        ns "$rt" ip link set lo up
        ns "$hm" ip link set lo up
        ip link add wi$i$tag netns "$inet" type veth peer name wr$i$tag netns "$rt" || return 1
        ip link add lr$i$tag netns "$rt" type veth peer name lh$i$tag netns "$hm" || return 1
        ns "$inet" ip addr add 198.18.$i.1/24 dev wi$i$tag
        ns "$inet" ip link set wi$i$tag up
        ns "$rt" ip addr add 198.18.$i.2/24 dev wr$i$tag
        ns "$rt" ip link set wr$i$tag up
        ns "$rt" ip addr add 198.19.$i.1/24 dev lr$i$tag
        ns "$rt" ip link set lr$i$tag up
        ns "$hm" ip addr add 198.19.$i.2/24 dev lh$i$tag
        ns "$hm" ip link set lh$i$tag up
        ns "$rt" sysctl -qw net.ipv4.ip_forward=1
        ns "$rt" ip route add default via 198.18.$i.1
        ns "$hm" ip route add default via 198.19.$i.1
        ns "$rt" nft -f - <<EOF || return 1
table ip lfnat {
  chain pre { type nat hook prerouting priority -100; policy accept; }
  chain post { type nat hook postrouting priority 100; policy accept;
    oifname "wr$i$tag" masquerade; }
  chain input { type filter hook input priority 0; policy drop;
    ct state established,related accept;
    iifname { "lo", "lr$i$tag" } accept; }
}
EOF
    done
}
lab_down() {  # TAG
    local n p
    for n in lfi$1 lfr1$1 lfr2$1 lfh1$1 lfh2$1; do
        for p in $(ip netns pids "$n" 2>/dev/null); do kill "$p" 2>/dev/null || true; done
    done
    sleep 0.3
    for n in lfi$1 lfr1$1 lfr2$1 lfh1$1 lfh2$1; do ip netns del "$n" 2>/dev/null || true; done
}
set_loss() {  # TAG PERCENT
    [[ $2 -gt 0 ]] || return 0
    ns "lfi$1" nft -f - <<EOF
table ip lfloss {
  chain forward { type filter hook forward priority 0; policy accept;
    numgen random mod 100 < $2 drop; }
}
EOF
}
set_forward() {  # TAG tcp|udp: router 0 forwards port 6881 of that protocol to A
    ns "lfr1$1" nft add rule ip lfnat pre iifname "wr1$1" "$2" dport 6881 dnat to 198.19.1.2:6881
}

# ---- content: one file, torrent and tracker whitelist per loss rate ----
make_content() {  # DIR MIB
    local d=$1
    mkdir -p "$d/tracker"
    head -c $(($2 * 1048576)) /dev/urandom > "$d/f.bin"
    mktorrent -p -l 18 -a "http://198.18.0.1:6969/announce" -o "$d/f.torrent" "$d/f.bin" > /dev/null
    aria2c -S "$d/f.torrent" | awk '/^Info Hash/{print $3}' > "$d/tracker/whitelist"
    sha1sum < "$d/f.bin" > "$d/sha1"
    chmod 755 "$d" "$d/tracker"
    chmod 644 "$d/tracker/whitelist" "$d/f.bin" "$d/f.torrent"
}
mib_at() {  # LOSS
    local mib=$size_mib pair
    for pair in ${MIB_AT_LOSS:-}; do [[ ${pair%%:*} == "$1" ]] && mib=${pair##*:}; done
    echo "$mib"
}

# The internet host's services and a seeding lf-get A in home 0.
start_services() {  # TAG CONTENT DIR
    ip netns exec "lfi$1" "$rendezvous" --listen 198.18.0.1:82 > "$3/rendezvous.log" 2>&1 &
    ip netns exec "lfi$1" opentracker -i 198.18.0.1 -p 6969 -P 6969 -d "$2/tracker" -w whitelist \
        -u nobody > "$3/opentracker.log" 2>&1 &
    sleep 0.5
}
start_seeder() {  # TAG CONTENT DIR: sets apid
    mkdir -p "$3/a"
    ln "$2/f.bin" "$3/a/f.bin"
    # A seeding task that downloads nothing would end at the start timeout.
    ip netns exec "lfh1$1" env LANTERNFISH_RENDEZVOUS_HOST=198.18.0.1 \
        LANTERNFISH_RENDEZVOUS_PORT=82 LANTERNFISH_DEBUG=1 LANTERNFISH_START_TIMEOUT_SECONDS=86000 \
        "$lfget" --torrent "$2/f.torrent" --listen 6881 --seed "$3/a/f.bin" > "$3/a.log" 2>&1 &
    apid=$!
    local _
    for _ in $(seq 300); do grep -q "answered" "$3/a.log" && break; sleep 0.1; done
    sleep 1
}

# One run; writes "LOSS MODE RUN MIB STATUS WALL CPU RSS_KIB BYTES STREAMS"
# to res/TAG. STATUS: ok, capped (not finished within the cap) or fail.
cell() {  # LOSS MODE RUN TAG
    trap - EXIT INT TERM
    local loss=$1 mode=$2 run=$3 tag=$4
    local content=$work/c$loss d=$work/cell-$tag mib status=fail wall=- cpu=- rss=- bytes=0
    local streams=- rc apid='' rz=198.18.0.1
    mib=$(mib_at "$loss")
    mkdir -p "$d/b"
    if ! lab_up "$tag" > "$d/lab.log" 2>&1 || ! set_loss "$tag" "$loss" >> "$d/lab.log" 2>&1; then
        echo "$loss $mode $run $mib fail - - - 0 -" > "$work/res/$tag"
        cp "$d/lab.log" "$keep/udp-bench-$tag-lab.log" 2>/dev/null || true
        lab_down "$tag"
        return
    fi
    start_services "$tag" "$content" "$d"
    set +e
    if [[ $mode == utp ]]; then
        set_forward "$tag" udp
        mkdir -p "$d/a"
        ln "$content/f.bin" "$d/a/f.bin"
        ip netns exec "lfh1$tag" /usr/bin/python3 "$lt" "$content/f.torrent" "$d/a" 6881 seed \
            > "$d/a.log" 2>&1 &
        apid=$!
        sleep 3
        ns "lfh2$tag" /usr/bin/time -f "%e %U %S %M" -o "$d/time" /usr/bin/python3 "$lt" \
            "$content/f.torrent" "$d/b" 6882 download "$cap" > "$d/b.log" 2>&1
        rc=$?
        bytes=$(awk '/^done/{print $2}' "$d/b.log" | tail -1)
    else
        [[ $mode == tcp ]] && { set_forward "$tag" tcp; rz=198.18.0.9; }
        start_seeder "$tag" "$content" "$d"
        ns "lfh2$tag" env LANTERNFISH_RENDEZVOUS_HOST=$rz LANTERNFISH_RENDEZVOUS_PORT=82 \
            LANTERNFISH_DEBUG=1 LF_GET_TRACE=1 LANTERNFISH_START_TIMEOUT_SECONDS=600 \
            /usr/bin/time -f "%e %U %S %M" -o "$d/time" timeout -s TERM "$cap" \
            "$lfget" --torrent "$content/f.torrent" --listen 6882 "$d/b/f.bin" > "$d/b.log" 2>&1
        rc=$?
        bytes=$(awk '$2 == "s" && $4 == "verified" {v = $5} END {print v + 0}' "$d/b.log")
        streams=$(grep -c "connected over a UDP stream" "$d/b.log")
    fi
    set -e
    read -r wall u s rss < <(tail -1 "$d/time" 2>/dev/null || echo "- 0 0 -")
    cpu=$(awk -v u="$u" -v s="$s" 'BEGIN {printf "%.2f", u + s}')
    if [[ $rc == 0 ]] && [[ $(sha1sum < "$d/b/f.bin") == "$(cat "$content/sha1")" ]]; then
        status=ok
        bytes=$((mib * 1048576))
        [[ $mode == udp && $streams == 0 ]] && status=fail
    elif [[ $rc == 124 ]] || { [[ $mode == utp && $rc == 1 ]] && grep -q '^done' "$d/b.log"; }; then
        status=capped
    fi
    if [[ $status != ok ]]; then
        cp "$d/b.log" "$keep/udp-bench-$loss-$mode-$run-b.log" 2>/dev/null || true
        cp "$d/a.log" "$keep/udp-bench-$loss-$mode-$run-a.log" 2>/dev/null || true
    fi
    [[ -n $apid ]] && kill "$apid" 2>/dev/null
    lab_down "$tag"
    wait 2>/dev/null
    echo "$loss $mode $run $mib $status $wall $cpu $rss ${bytes:-0} $streams" > "$work/res/$tag"
    rm -rf "$d"
}

# The idle seeder: CPU ticks of its UDPServer thread (and of the whole
# process) over IDLE seconds, once it registered and announced.
idle_cell() {  # TAG
    trap - EXIT INT TERM
    local tag=$1 content=$work/c${losses%% *} d=$work/cell-$1 apid t0 t1 p0 p1 a0 a1 hz
    mkdir -p "$d"
    lab_up "$tag" > "$d/lab.log" 2>&1 || { echo "idle fail" > "$work/res/$tag"; return; }
    start_services "$tag" "$content" "$d"
    start_seeder "$tag" "$content" "$d"
    sleep 5
    ticks() {  # PID [THREAD-NAME]: utime + stime
        local f
        if [[ -z ${2:-} ]]; then
            sed 's/.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'
            return
        fi
        for f in /proc/"$1"/task/*; do
            if [[ $(cat "$f/comm") == "$2" ]]; then sed 's/.*) //' "$f/stat" | awk '{print $12 + $13}'; fi
        done
    }
    t0=$(ticks "$apid" UDPServer)
    p0=$(ticks "$apid")
    sleep "$idle"
    t1=$(ticks "$apid" UDPServer)
    p1=$(ticks "$apid")
    hz=$(getconf CLK_TCK)
    a0=$(awk -v a="$t0" -v b="$t1" -v h="$hz" -v s="$idle" 'BEGIN {printf "%.2f", (b - a) * 100 / h / s}')
    a1=$(awk -v a="$p0" -v b="$p1" -v h="$hz" -v s="$idle" 'BEGIN {printf "%.2f", (b - a) * 100 / h / s}')
    echo "idle ok $((t1 - t0)) $((p1 - p0)) $hz $idle $a0 $a1" > "$work/res/$tag"
    kill "$apid" 2>/dev/null
    lab_down "$tag"
    wait 2>/dev/null
    rm -rf "$d"
}

# ---- the runs ----
for loss in $losses; do make_content "$work/c$loss" "$(mib_at "$loss")"; done
(while :; do cut -d' ' -f1 /proc/loadavg >> "$work/load"; sleep 15; done) &
sampler=$!
started=$(date -u +%H:%M)
declare -a queue=()
for loss in $(echo "$losses" | tr ' ' '\n' | sort -rn); do
    for r in $(seq "$runs"); do
        order=$modes
        (( r % 2 == 0 )) && order=$(echo "$modes" | tr ' ' '\n' | tac | tr '\n' ' ')
        for m in $order; do queue+=("$loss $m $r"); done
    done
done
running() {
    local p n=0
    for p in "${cell_pids[@]}"; do kill -0 "$p" 2>/dev/null && n=$((n + 1)); done
    echo $n
}
n=0
if [[ $idle -gt 0 ]]; then
    idle_cell x0 &
    cell_pids+=($!)
fi
for item in "${queue[@]}"; do
    while [[ $(running) -ge $jobs_max ]]; do sleep 2; done
    n=$((n + 1))
    read -r loss m r <<< "$item"
    echo "  start loss $loss $m run $r ($(date -u +%H:%M:%S))" >&2
    cell "$loss" "$m" "$r" "x$n" &
    cell_pids+=($!)
    sleep 1
done
for p in "${cell_pids[@]}"; do wait "$p" 2>/dev/null || true; done
kill "$sampler" 2>/dev/null || true
sampler=

# ---- report ----
echo "runs ($(date -u +%F), $started to $(date -u +%H:%M) UTC, $jobs_max labs at once, cap $cap s):"
cat "$work"/res/x[1-9]* | sort -k1,1n -k2,2 -k3,3n | while read -r loss m r mib st w c k b s; do
    got=$(awk -v b="$b" 'BEGIN {printf "%.1f", b / 1048576}')
    case $st in
        ok) line="$w s, $(awk -v m="$mib" -v w="$w" 'BEGIN {printf "%.2f", m / w}') MiB/s, CPU $c s, RSS $((k / 1024)) MiB" ;;
        capped) line="not finished in $cap s, $got MiB of $mib, CPU $c s" ;;
        *) line="failed ($got MiB of $mib)" ;;
    esac
    [[ $m == udp && $s != - && $s != 1 && $st == ok ]] && line+=", $s streams"
    echo "  $loss % $m run $r: $line"
done
if [[ -f $work/res/x0 ]]; then
    read -r _ st t p hz secs a0 a1 < "$work/res/x0"
    if [[ $st == ok ]]; then
        echo "idle seeder, $secs s: UDPServer thread $t ticks ($a0 % of a core), whole process $p ticks ($a1 %), $hz ticks/s"
    else
        echo "idle seeder: failed"
    fi
fi
echo "load average (1 min, every 15 s): $(sort -n "$work/load" | awk '{a[NR]=$1} END {printf "min %s, median %s, max %s", a[1], a[int((NR + 1) / 2)], a[NR]}')"
echo
median() { sort -g | awk '{a[NR]=$1} END {if (NR == 0) print "-"; else print a[int((NR + 1) / 2)]}'; }
printf "| loss | mode | MiB | runs | wall s (median) | MiB/s (median) | CPU s | peak RSS MiB | every run |\n"
printf "|---|---|---|---|---|---|---|---|---|\n"
for loss in $losses; do
    for m in $modes; do
        rows=$(cat "$work"/res/x[1-9]* | awk -v l="$loss" -v m="$m" '$1 == l && $2 == m')
        [[ -n $rows ]] || continue
        mib=$(echo "$rows" | awk '{print $4; exit}')
        # A run that did not finish counts as slower than any that did.
        w=$(echo "$rows" | awk -v c="$cap" '{print ($5 == "ok" ? $6 : 1e9)}' | median)
        [[ $w == 1e+09 || $w == 1000000000 ]] && w=">$cap (not finished)"
        rate=$(echo "$rows" | awk -v c="$cap" '{
            if ($5 == "ok") printf "%.3f\n", $4 / $6; else printf "%.3f\n", $9 / 1048576 / c }' | median)
        c=$(echo "$rows" | awk '$5 != "fail" {print $7}' | median)
        k=$(echo "$rows" | awk '$5 == "ok" {print int($8 / 1024)}' | median)
        every=$(echo "$rows" | sort -k3,3n | awk -v c="$cap" '{
            if ($5 == "ok") s = $6 " s"; else if ($5 == "capped") s = sprintf(">%d s (%.1f MiB)", c, $9 / 1048576); else s = "failed"
            if ($2 == "udp" && $5 == "ok" && $10 != 1) s = s " " $10 " streams"
            printf "%s%s", (NR > 1 ? ", " : ""), s }')
        printf "| %s %% | %s | %s | %s | %s | %s | %s | %s | %s |\n" "$loss" "$m" "$mib" \
            "$(echo "$rows" | wc -l)" "$w" "$rate" "$c" "$k" "$every"
    done
done
