#!/bin/sh
# A Slurm job array of magic-series-exact: share K of N in task K, carried through time limits, preemption, requeues
# and kills (docs/long-runs.md tells how). Write your state folder and orders on the program's line below, and
# submit it with the sbatch line that magic-series-exact --estimate prints.
#SBATCH --array=1-50
#SBATCH --cpus-per-task=1
#SBATCH --time=24:00:00
#SBATCH --signal=B:USR1@300
#SBATCH --requeue
#SBATCH --open-mode=append
# Share K of N: K is this task's index, N the array's last, or SHARES when some shares are submitted again
# (sbatch --array=18 --export=ALL,SHARES=50 shares.sh). The CPUs and memory are sbatch's: the program follows them.
shares=${SHARES:-$SLURM_ARRAY_TASK_MAX}
task="${SLURM_ARRAY_JOB_ID}_${SLURM_ARRAY_TASK_ID}"
magic-series-exact --state /shared/order-1000 --part "$SLURM_ARRAY_TASK_ID/$shares" 1000 &
program=$!
# USR1 before the time limit; TERM at the limit, from scancel or for a preemption: the program saves and ends (75).
signal=
trap 'signal=USR1; kill -USR1 "$program"' USR1
trap 'signal=TERM; kill -USR1 "$program"' TERM
wait "$program"
status=$?
while [ "$status" -gt 128 ] && kill -0 "$program" 2>/dev/null; do
    wait "$program"  # a signal came while waiting: the program is still saving
    status=$?
done
job=$(scontrol -o show job "$task")
case $job in
*" Restarts=${SLURM_RESTART_COUNT:-0} "*) ;;
*) exit "$status" ;;  # already queued again, by Slurm or by hand
esac
case $status in
75 | 143 | 138)  # saved, or ended by TERM or USR1 before it could catch them, having written nothing
    case "$signal $job" in
    TERM*" PreemptTime="[0-9]* | TERM*" Reason=TimeLimit "*) ;;  # preempted, or at the time limit
    TERM*) echo "shares.sh: task $task cancelled; its saves are kept" >&2; exit "$status" ;;
    esac ;;
137)  # killed: by the kernel for want of memory, by hand, or on a failing node
    why="killed by SIGKILL"
    if grep -qs '^oom_kill [1-9]' "/sys/fs/cgroup$(sed -n 's/^0:://p' /proc/self/cgroup)/memory.events"; then
        why="killed for want of memory: ask for more than --mem=${SLURM_MEM_PER_NODE:-?}M, as --estimate advises"
    fi
    if [ "${SLURM_RESTART_COUNT:-0}" -ge "${MAX_RESTARTS:-10}" ]; then
        echo "shares.sh: task $task: magic-series-exact was $why; not queued again after ${SLURM_RESTART_COUNT} restarts" >&2
        exit "$status"
    fi
    echo "shares.sh: task $task: magic-series-exact was $why; queued again to go on from its saves" >&2 ;;
*) exit "$status" ;;  # a failure: the program said why
esac
scontrol requeue "$task"
exit "$status"
