#!/usr/bin/env bash
# One shard of a self-play data set, as one task of a Slurm array job:
#
#   sbatch --array=0-(N-1) --cpus-per-task=W tools/cluster/datagen.sbatch \
#       DATAGEN OUT SHARDS GAMES WORKERS SEED [generator options...]
#
# DATAGEN is the generator, OUT the data folder (shared by the nodes), GAMES the game count of the
# whole set. Task I plays the set's games I, I+N, I+2N, ... with WORKERS processes, so the N tasks
# together play games 0..GAMES-1 of the seed, as one process would. A task started again (failed,
# pre-empted, cancelled) resumes where it stopped. Outside Slurm, set SLURM_ARRAY_TASK_ID by hand.
#SBATCH --job-name=quorvex-datagen
#SBATCH --requeue
#SBATCH --open-mode=append
set -euo pipefail

usage() {
    sed -n '2,10p' "${BASH_SOURCE[0]}" >&2
    exit 2
}
[ $# -ge 6 ] || usage
datagen="$1" out="$2" shards="$3" games="$4" workers="$5" seed="$6"
shift 6
for n in "$shards" "$games" "$workers" "$seed"; do [[ "$n" =~ ^[0-9]+$ ]] || usage; done
shard="${SLURM_ARRAY_TASK_ID:-}"
if ! [[ "$shard" =~ ^[0-9]+$ ]] || ((shard >= shards || workers < 1)); then
    echo "datagen.sbatch: task '${shard}' is not a shard of 0..$((shards - 1))" >&2
    exit 2
fi

# The generator's --games counts the games of its own shard.
count=$(((games > shard) ? (games - shard + shards - 1) / shards : 0))
echo "shard $shard of $shards: $count games, $workers workers, on $(hostname) at $(date -u +%FT%TZ)" >&2
exec "$datagen" --out "$out" --shard "$shard/$shards" --games "$count" --workers "$workers" \
    --seed "$seed" "$@"
