#!/usr/bin/env bash
# One shard of a match, as one task of a Slurm array job:
#
#   sbatch --array=0-(N-1) --cpus-per-task=C tools/cluster/match.sbatch \
#       MATCH_PY OUT SHARDS GAMES [match.py options...]
#
# MATCH_PY is tools/match.py, OUT the match folder (shared by the nodes), GAMES the game count of
# the whole match. Task I plays the games of the opening pairs I, I+N, I+2N, ... into OUT/shard-I.pgn;
# its output goes to OUT/shard-I.out once it has played them all, so a task that was stopped leaves
# no .out and is played again from its start. Outside Slurm, set SLURM_ARRAY_TASK_ID by hand.
#SBATCH --job-name=quorvex-match
#SBATCH --requeue
#SBATCH --open-mode=append
set -euo pipefail

usage() {
    sed -n '2,10p' "${BASH_SOURCE[0]}" >&2
    exit 2
}
[ $# -ge 4 ] || usage
match="$1" out="$2" shards="$3" games="$4"
shift 4
for n in "$shards" "$games"; do [[ "$n" =~ ^[0-9]+$ ]] || usage; done
shard="${SLURM_ARRAY_TASK_ID:-}"
if ! [[ "$shard" =~ ^[0-9]+$ ]] || ((shard >= shards)); then
    echo "match.sbatch: task '${shard}' is not a shard of 0..$((shards - 1))" >&2
    exit 2
fi

echo "shard $shard of $shards on $(hostname) at $(date -u +%FT%TZ)" >&2
done_file="$out/shard-$shard.out"
rm -f "$done_file"
status=0
python3 "$match" --games "$games" --shard "$shard/$shards" --pgn "$out/shard-$shard.pgn" "$@" |
    tee "$done_file.part" || status=$?
mv "$done_file.part" "$done_file"
exit "$status"
