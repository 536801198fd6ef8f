# The programs the README names, built with the release preset; sourced.
# Ninja's progress lines show (a first build takes several minutes).
programs=(tessaline-translator tessaline-decode tessaline-replay tessaline-tap tessaline-capture)
build_programs() {
  cmake --preset release >/dev/null
  echo "building ${programs[*]} (a first build takes several minutes)" >&2
  cmake --build --preset release --target "${programs[@]}" >&2
}
