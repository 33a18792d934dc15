#!/usr/bin/env bash
# A single-node Slurm on this machine, for the tests and examples of jobs on
# a scheduler: munged, slurmctld and slurmd, all on 127.0.0.1, with their
# configuration, sockets, state and logs in one directory.
#
#   bash local-slurm.sh start DIR   starts them (DIR is made); prints
#                                   "export SLURM_CONF=DIR/slurm.conf"
#   bash local-slurm.sh stop DIR    stops what start started (by the pid files)
#
# where local-slurm.sh is system.file("slurm", "local-slurm.sh", package =
# "rivulet").  Needs Debian's slurm-wlm and munge (apt-get install slurm-wlm
# munge; the source tree's tools/setup.sh installs them)
# and root (slurmd runs jobs as their users).  Nothing listens beyond
# 127.0.0.1: the daemons bind the loopback address only
# (CommunicationParameters=NoCtldInAddrAny,NoInAddrAny) and munge uses a
# socket file.
set -eu
cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }

stop_pidfile() {
  [ -f "$1" ] || return 0
  pid=$(cat "$1" 2>/dev/null || true)
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$1"
}

if [ "$cmd" = stop ]; then
  stop_pidfile "$dir/slurmd.pid"
  stop_pidfile "$dir/slurmctld.pid"
  stop_pidfile "$dir/munged.pid"
  exit 0
fi
[ "$cmd" = start ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }
for t in munged slurmctld slurmd; do
  command -v "$t" >/dev/null 2>&1 || [ -x "/usr/sbin/$t" ] ||
    { echo "local-slurm: $t is not installed" >&2; exit 3; }
done
[ "$(id -u)" = 0 ] || { echo "local-slurm: needs root" >&2; exit 3; }
export PATH="$PATH:/usr/sbin"
mkdir -p "$dir"/state "$dir"/spool
dir=$(cd "$dir" && pwd)

# Two free ports on 127.0.0.1.
read -r ctld_port slurmd_port < <(python3 - <<'EOF'
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])
EOF
)
cpus=$(nproc)
mem=$(awk '/MemTotal/ {print int($2 / 1024 / 2)}' /proc/meminfo)

dd if=/dev/urandom of="$dir/munge.key" bs=1024 count=1 status=none
chmod 600 "$dir/munge.key"
munged --force --socket="$dir/munge.sock" --key-file="$dir/munge.key" \
  --pid-file="$dir/munged.pid" --log-file="$dir/munged.log" --seed-file="$dir/munge.seed"

cat > "$dir/slurm.conf" <<EOF
ClusterName=rivulet
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
CommunicationParameters=NoCtldInAddrAny,NoInAddrAny
AuthType=auth/munge
AuthInfo=socket=$dir/munge.sock
CredType=cred/munge
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
MpiDefault=none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
ReturnToService=2
SlurmctldTimeout=30
SlurmdTimeout=30
MinJobAge=30
NodeName=rivnode NodeHostname=$(hostname) NodeAddr=127.0.0.1 CPUs=$cpus RealMemory=$mem State=UNKNOWN
PartitionName=local Nodes=rivnode Default=YES MaxTime=INFINITE State=UP
EOF
rm -f "$dir/cgroup.conf"
export SLURM_CONF="$dir/slurm.conf"
slurmctld -i -f "$SLURM_CONF"
slurmd -N rivnode -f "$SLURM_CONF"
# Ready when the node is idle.
for _ in $(seq 100); do
  state=$(sinfo -h -N -o %t 2>/dev/null || true)
  case "$state" in idle*|mix*|alloc*) echo "export SLURM_CONF=$SLURM_CONF"; exit 0 ;; esac
  sleep 0.05
done
echo "local-slurm: the node did not come up (see $dir/*.log)" >&2
exit 1
