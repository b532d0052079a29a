#!/usr/bin/env bash
# The network pipeline: self-play data, training, a match against the classical evaluation.
# Everything it writes goes to $QUORVEX_DATA (default: ~/quorvex-data), never into the
# repository: the data is hundreds of megabytes and is regenerated, not stored.
#
#   tools/network.sh build                 build the engine, the generator and the trainer
#   tools/network.sh data NAME SEED NODES GAMES [WORKERS]
#                                          self-play into $QUORVEX_DATA/NAME (resumable: run the
#                                          same line again after a stop; same seed and worker
#                                          count give the same games)
#   tools/network.sh train RUN EPOCHS NAME...
#                                          train $QUORVEX_DATA/runs/RUN on the named data sets
#                                          (resumable with RESUME=1; LAMBDA, default 1.0)
#   tools/network.sh match NET [GAMES] [TC]
#                                          NET (a .nnue file) against the classical evaluation,
#                                          paired openings; GAMES default 400, TC default 10+0.1
#   tools/network.sh all                   the default network's recipe from nothing
#
# Threads: WORKERS (default: all cores) for the generator and the trainer, CONCURRENCY
# (default 4) games at once in a match.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
data="${QUORVEX_DATA:-$HOME/quorvex-data}"
build="${QUORVEX_BUILD:-$here/build}"
cores="$(nproc)"
workers="${WORKERS:-$cores}"

engine="$build/quorvex"
datagen="$build/datagen/quorvex_datagen"
trainer="$build/trainer/quorvex_trainer"

build_all() {
    cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    ninja -C "$build" quorvex quorvex_datagen quorvex_trainer
}

data_set() {
    local name="$1" seed="$2" nodes="$3" games="$4" w="${5:-$workers}"
    mkdir -p "$data/$name"
    # nice: the generator soaks up idle cores and gives way to anything interactive.
    nice -n 19 "$datagen" --out "$data/$name" --games "$games" --workers "$w" --seed "$seed" \
        --nodes "$nodes" --openings "${OPENINGS:-$here/tools/openings_engine.epd}" 2>&1 |
        tee -a "$data/$name.log"
}

train() {
    local run="$1" epochs="$2"
    shift 2
    local args=()
    for name in "$@"; do args+=(--data "$data/$name/*.bin"); done
    [[ "${RESUME:-0}" == 1 ]] && args+=(--resume)
    mkdir -p "$data/runs/$run"
    # The search score alone (lambda 1): with a few hundred thousand games the result's share
    # is learnt by heart, game by game.
    "$trainer" "${args[@]}" --out "$data/runs/$run" --epochs "$epochs" --threads "$workers" \
        --lambda "${LAMBDA:-1.0}" \
        2>&1 | tee -a "$data/runs/$run.log"
}

match() {
    local net="$1" games="${2:-400}" tc="${3:-10+0.1}"
    python3 "$here/tools/match.py" --engine1 "$engine" --engine2 "$engine" \
        --option1 "EvalFile=$net" --option2 "Use NNUE=false" --games "$games" --tc "$tc" \
        --concurrency "${CONCURRENCY:-4}" --openings "$here/tools/openings_engine.epd"
}

case "${1:-}" in
build) build_all ;;
data)
    shift
    data_set "$@"
    ;;
train)
    shift
    train "$@"
    ;;
match)
    shift
    match "$@"
    ;;
all)
    build_all
    # selfplay-v1 was stopped by hand after 122,167 games; its games came from the short list.
    OPENINGS="$here/tools/openings.epd" data_set selfplay-v1 20261225 5000 122167 14
    # quorvex-1 is run r5: selfplay-v2 stopped at 532,121 games.
    data_set selfplay-v2 20261226 2500 532121 15
    train r5 3 selfplay-v1 selfplay-v2
    match "$data/runs/r5/final.nnue"
    ;;
*)
    sed -n '2,21p' "$0"
    exit 2
    ;;
esac
