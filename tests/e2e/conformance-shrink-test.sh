#!/usr/bin/env bash
# scripts/conformance.sh --shrink against a stand-in for velmo-usb-bus whose
# failure needs known groups of the draw: as drawn it fails (exit 3) unless
# "strays" is put back, and fails otherwise (exit 4) when "texts" is put
# back; broken it reports success unless "reboots" is put back; seed 1
# passes. The shrink must name exactly the groups a failure needs, keep the
# others put back in its reproduction, and say when there is nothing to
# shrink.
#
#   conformance-shrink-test.sh <conformance.sh> <work dir>
set -euo pipefail
conformance=$1 work=$2
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
image="$work/image.bin"
printf 'the image' >"$image"

cat >"$work/bus" <<'BUS'
#!/bin/sh
[ "$1" = --vary-groups ] && { printf '%s\n' texts strays boot reboots; exit 0; }
seed="" broken=0 plain="" report="" written=""
while [ $# -gt 0 ]; do
  case $1 in
    --vary) seed=$2; shift 2 ;;
    --break) broken=1; shift ;;
    --plain) plain=$2; shift 2 ;;
    --report) report=$2; shift 2 ;;
    --written-image) written=$2; shift 2 ;;
    --) break ;;
    *) shift ;;
  esac
done
echo "velmo-usb-bus: vary seed=$seed plain=$plain" >&2
has() { case ",$plain," in *",$1,"*) return 0 ;; esac; return 1; }
succeed() {
  echo "Update completed successfully."
  echo "image=os verified=1 flash_holds_written=1 erased_units=3" >"$report"
  cp "$SHRINK_TEST_IMAGE" "$written"
  exit 0
}
[ "$seed" = 1 ] && succeed
if [ "$broken" = 1 ]; then
  has reboots || succeed
  echo "ERROR: refused" >&2
  echo "image=os verified=0 erased_units=0" >"$report"; : >"$written"
  exit 1
fi
has strays && succeed
echo "image=os verified=0 erased_units=0" >"$report"; : >"$written"
has texts && { echo "ERROR: another fault" >&2; exit 4; }
echo "ERROR: a stray frame was taken" >&2
exit 3
BUS
chmod +x "$work/bus"
export SHRINK_TEST_IMAGE="$image"

fail() { echo "conformance-shrink-test: $*" >&2; exit 1; }

# seed, --break or not, the groups it must need, the groups its reproduction
# puts back
cases=(
  "5||texts strays|--plain reboots,boot"
  "5|--break|reboots|--plain texts,strays,boot"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r seed broken needed kept <<<"$entry"
  echo "case: seed $seed ${broken:-as drawn}"
  status=0
  TMPDIR="$work" "$conformance" --shrink "$seed" $broken --bus "$work/bus" --cli /bin/true --image "$image" \
    >"$work/out" 2>&1 || status=$?
  cat "$work/out"
  [ "$status" = 0 ] || fail "seed $seed ${broken}: exit status $status"
  grep -qx "conformance: seed $seed needs the groups: $needed" "$work/out" || fail "seed $seed ${broken}: not the groups $needed"
  grep -qE -- "^  reproduce: $work/bus --vary $seed( $broken)? $kept -- /bin/true --yes update\$" "$work/out" ||
    fail "seed $seed ${broken}: not the reproduction with $kept"
done

echo "case: a seed that passes"
status=0
TMPDIR="$work" "$conformance" --shrink 1 --bus "$work/bus" --cli /bin/true --image "$image" >"$work/out" 2>&1 || status=$?
cat "$work/out"
[ "$status" = 1 ] || fail "a passing seed: exit status $status"
grep -q "nothing to shrink" "$work/out" || fail "a passing seed: no word that there is nothing to shrink"
# Its runs are gone with the campaign's temporary folder.
[ -z "$(find "$work" -maxdepth 1 -name 'velmo-conformance-*')" ] || fail "the campaign left its runs behind"
echo "conformance-shrink-test: passed"
