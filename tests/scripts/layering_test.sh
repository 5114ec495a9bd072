#!/usr/bin/env bash
# The server's layers include only what lies below them: the wire format knows nothing of
# clients and devices, the client core and the plug-in host never reach up into request
# handling or the application, and the platform layer knows nothing of the server.
#   layering_test.sh <source root>
set -uo pipefail
root=$1
status=0

# folder: include prefixes that no file of the folder may use
rules=(
  "server/protocol:core/ host/ requests/ app/ console/ service/"
  "server/core:requests/ app/ console/ service/"
  "server/host:requests/ app/ console/ service/"
  "server/requests:app/ console/ service/"
  "platform:core/ host/ protocol/ requests/ app/ console/ service/ log/"
)

for rule in "${rules[@]}"; do
  folder=${rule%%:*}
  [[ -d $root/$folder ]] || { echo "FAIL: no folder $folder"; status=1; continue; }
  for prefix in ${rule#*:}; do
    found=$(grep -rn --include='*.h' --include='*.cpp' "#include \"$prefix" "$root/$folder")
    if [[ -n $found ]]; then
      echo "FAIL: $folder includes $prefix:"
      echo "${found//$root\//  }"
      status=1
    fi
  done
done
[[ $status == 0 ]] && echo "layers include only what lies below them"
exit $status
