#!/usr/bin/env bash
# The network pipeline: self-play data, training, matches. Everything it writes goes to
# $QUORVEX_DATA (default: ~/quorvex-data), never into the repository: the data is gigabytes and
# is regenerated, not stored. What lasts is the network each run leaves in networks/.
#
#   tools/network.sh build                 build the engine, the generator and the trainer
#   tools/network.sh data NAME SEED NODES GAMES [WORKERS]
#                                          self-play into $QUORVEX_DATA/NAME. The first run of a
#                                          set copies the generator it starts with into the set
#                                          (NAME/generator, with the tree it came from in
#                                          NAME/GENERATOR); every later run of NAME resumes with
#                                          that copy, so a set is played by one engine however
#                                          the tree moves on. Same seed, same games, whatever
#                                          the worker count; a resumed set equals an unbroken one.
#   tools/network.sh train RUN EPOCHS NAME...
#                                          train $QUORVEX_DATA/runs/RUN on the named data sets,
#                                          starting from INIT (default: the network this build
#                                          embeds; INIT=random for random weights). LAMBDA
#                                          (default 1.0), LR (default 0.001), RESUME=1 continues.
#   tools/network.sh match NET [GAMES] [TC]
#                                          NET (a .nnue file) against the classical evaluation,
#                                          paired openings; GAMES default 400, TC default 10+0.1
#   tools/network.sh versus NET1 NET2 [GAMES] [TC]
#                                          NET1 against NET2 (a file or "default"), same build
#   tools/network.sh all                   the current default network's recipe from the one
#                                          before it (networks/README.md)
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
default_net="nn-13406b1dcbe0.nnue"

build_all() {
    cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    ninja -C "$build" quorvex quorvex_datagen quorvex_trainer
}

data_set() {
    local name="$1" seed="$2" nodes="$3" games="$4" w="${5:-$workers}"
    local dir="$data/$name"
    mkdir -p "$dir"
    if [[ ! -x "$dir/generator" ]]; then
        cp "$datagen" "$dir/generator"
        git -C "$here" describe --always --dirty >"$dir/GENERATOR"
    fi
    # nice: the generator soaks up idle cores and gives way to anything interactive.
    nice -n 19 "$dir/generator" --out "$dir" --games "$games" --workers "$w" --seed "$seed" \
        --nodes "$nodes" --openings "${OPENINGS:-$here/tools/openings_engine.epd}" 2>&1 |
        tee -a "$data/$name.log"
}

train() {
    local run="$1" epochs="$2"
    shift 2
    local args=()
    for name in "$@"; do args+=(--data "$data/$name/*.bin"); done
    if [[ "${RESUME:-0}" == 1 ]]; then
        args+=(--resume)
    elif [[ "${INIT:-$default_net}" != random ]]; then
        args+=(--init "${INIT:-$default_net}")
    fi
    mkdir -p "$data/runs/$run"
    # The search score alone (lambda 1): with a few hundred thousand games the result's share
    # is learnt by heart, game by game.
    "$trainer" "${args[@]}" --out "$data/runs/$run" --epochs "$epochs" --threads "$workers" \
        --lambda "${LAMBDA:-1.0}" --lr "${LR:-0.001}" \
        2>&1 | tee -a "$data/runs/$run.log"
}

eval_file() { [[ "$1" == default ]] && echo "$default_net" || echo "$1"; }

match() {
    local net="$1" games="${2:-400}" tc="${3:-10+0.1}"
    python3 "$here/tools/match.py" --engine1 "$engine" --engine2 "$engine" \
        --option1 "EvalFile=$(eval_file "$net")" --option2 "Use NNUE=false" --games "$games" --tc "$tc" \
        --concurrency "${CONCURRENCY:-4}" --openings "$here/tools/openings_engine.epd"
}

versus() {
    local net1="$1" net2="$2" games="${3:-400}" tc="${4:-10+0.1}"
    python3 "$here/tools/match.py" --engine1 "$engine" --engine2 "$engine" \
        --option1 "EvalFile=$(eval_file "$net1")" --option2 "EvalFile=$(eval_file "$net2")" \
        --games "$games" --tc "$tc" --concurrency "${CONCURRENCY:-4}" \
        --openings "$here/tools/openings_engine.epd"
}

# The default network's own recipe, updated with every new default. quorvex-2: games of the engine
# that embeds quorvex-1 (the generator of commit fc5af16), each file cut to the records that
# networks/quorvex-2.records lists, then one pass warm-started from quorvex-1. quorvex-1's own
# recipe is this command at commit 26cd243.
recipe() {
    local gen_commit=fc5af16 prev_commit=c883861 manifest="$here/networks/quorvex-2.records"
    local work="$data/recipe-quorvex-2" src="$data/recipe-quorvex-2/src-$gen_commit"
    mkdir -p "$work"
    if [[ ! -x "$src/build/datagen/quorvex_datagen" ]]; then
        mkdir -p "$src"
        git -C "$here" archive "$gen_commit" | tar -x -C "$src"
        cmake -S "$src" -B "$src/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
        ninja -C "$src/build" quorvex_datagen
    fi
    local name="" seed nodes sets=() seeds=() nodes_of=() files=() wants=() set_of=()
    while read -r a b c; do
        [[ -z "$a" || "$a" == \#* ]] && continue
        if [[ -n "$c" ]]; then
            sets+=("$a") seeds+=("$b") nodes_of+=("$c")
        else
            files+=("$a") wants+=($((b * 32))) set_of+=($((${#sets[@]} - 1)))
        fi
    done <"$manifest"
    # A set's games are dealt to its six workers in order, so a longer run only appends: play in
    # steps until every file of the set holds its records, and only then cut the files. A file cut
    # before the set's last step would be extended again by the next (a resumed worker restores
    # the size its state file records).
    local i j games short
    for i in "${!sets[@]}"; do
        name="${sets[$i]}" seed="${seeds[$i]}" nodes="${nodes_of[$i]}" games=0
        while true; do
            short=0
            for j in "${!files[@]}"; do
                [[ "${set_of[$j]}" == "$i" ]] || continue
                local file="$work/${files[$j]}"
                if [[ ! -f "$file" || $(stat -c %s "$file") -lt ${wants[$j]} ]]; then short=1; fi
            done
            ((short)) || break
            games=$((games + 1200))
            nice -n 19 "$src/build/datagen/quorvex_datagen" --out "$work/$name" --games "$games" \
                --workers 6 --seed "$seed" --nodes "$nodes" \
                --openings "$src/tools/openings_engine.epd" >>"$work/$name.log" 2>&1
        done
        for j in "${!files[@]}"; do
            [[ "${set_of[$j]}" == "$i" ]] || continue
            truncate -s "${wants[$j]}" "$work/${files[$j]}"
        done
    done
    git -C "$here" show "$prev_commit:networks/quorvex-1.nnue.xz" | xz -d >"$work/quorvex-1.nnue"
    local args=()
    for name in "${sets[@]}"; do args+=(--data "$work/$name/*.bin"); done
    # A training step depends on the thread count (not on the timing): quorvex-2 was trained with ten.
    "$trainer" "${args[@]}" --init "$work/quorvex-1.nnue" --out "$work/run" --epochs 1 \
        --threads 10 --lambda 1.0 --lr 0.001 2>&1 | tee -a "$work/run.log"
    echo "trained $work/run/final.nnue; compare: tools/network.sh versus $work/run/final.nnue default"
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
versus)
    shift
    versus "$@"
    ;;
all)
    recipe
    ;;
*)
    sed -n '2,30p' "$0"
    exit 2
    ;;
esac
