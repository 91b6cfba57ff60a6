#!/usr/bin/env bash
# docs/architecture.md names every file of src/ (by its name without the extension), so that a
# new file cannot land without its place in the description.
#   architecture_doc_test.sh [BUILD_FOLDER]   (the folder is not used)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
doc=$root/docs/architecture.md
missing=()
while IFS= read -r file; do
  stem=$(basename "${file%.*}")
  grep -qE "(^|[^A-Za-z0-9_])${stem}([^A-Za-z0-9_]|$)" "$doc" || missing+=("${file#"$root"/}")
done < <(find "$root/src" -type f \( -name '*.cpp' -o -name '*.h' \) | sort)

if ((${#missing[@]} > 0)); then
  echo "FAILED: docs/architecture.md does not name: ${missing[*]}" >&2
  exit 1
fi
echo "docs/architecture.md names every file of src/"
