#!/usr/bin/env bash
# fetch-libtommath.sh WORKDIR: downloads Debian's source package of LibTomMath with a private apt
# configuration under WORKDIR (its own sources list, state, cache and lists) and unpacks it into
# WORKDIR/source. The machine's apt setup is only read, to take the same mirrors and keyrings:
# every deb line of it becomes a deb-src line here. Prints the package version on success.
set -euo pipefail
work="$1"
apt_root="$work/apt"
mkdir -p "$apt_root/etc/sources.list.d" "$apt_root/state/lists/partial" \
         "$apt_root/cache/archives/partial" "$work/download"

# deb822 stanzas of /etc/apt/sources.list.d/*.sources -> one-line deb-src entries.
deb822_to_lines() {
  awk '
    function flush() {
      if (types ~ /(^| )deb( |$)/ && uris != "" && suites != "") {
        opt = (signed != "") ? "[signed-by=" signed "] " : ""
        nu = split(uris, u, " "); ns = split(suites, s, " ")
        for (i = 1; i <= nu; i++) for (j = 1; j <= ns; j++)
          print "deb-src " opt u[i] " " s[j] " " comps
      }
      types = uris = suites = comps = signed = ""
    }
    /^[[:space:]]*#/ { next }
    /^[[:space:]]*$/ { flush(); next }
    {
      key = $1; sub(/:$/, "", key); $1 = ""; sub(/^[[:space:]]+/, ""); val = $0
      k = tolower(key)
      if (k == "types") types = val
      else if (k == "uris") uris = val
      else if (k == "suites") suites = val
      else if (k == "components") comps = val
      else if (k == "signed-by") signed = val
    }
    END { flush() }' "$@"
}

list="$apt_root/etc/sources.list"
: >"$list"
shopt -s nullglob
sources_files=(/etc/apt/sources.list.d/*.sources)
if [ ${#sources_files[@]} -gt 0 ]; then
  deb822_to_lines "${sources_files[@]}" >>"$list"
fi
if [ -f /etc/apt/sources.list ]; then
  sed -n -e 's/^[[:space:]]*deb[[:space:]]\+/deb-src /p' /etc/apt/sources.list >>"$list"
fi
# Only the Debian bookworm archives matter for this package.
grep -E ' bookworm(-updates|-security)? ' "$list" | sort -u >"$list.tmp" || true
mv "$list.tmp" "$list"
if [ ! -s "$list" ]; then
  keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  cat >"$list" <<EOF
deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm main
deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm-updates main
deb-src [signed-by=$keyring] http://deb.debian.org/debian-security bookworm-security main
EOF
fi

apt_opts=(-q -o Acquire::Retries=3 -o "Dir::Etc::SourceList=$list" -o "Dir::Etc::SourceParts=$apt_root/etc/sources.list.d"
          -o "Dir::State=$apt_root/state" -o "Dir::Cache=$apt_root/cache")
# As root apt hands downloads to its sandbox user, who cannot write into a build tree.
if [ "$(id -u)" -eq 0 ]; then
  apt_opts+=(-o "APT::Sandbox::User=root")
fi

apt-get "${apt_opts[@]}" update >"$work/apt-update.log" 2>&1 ||
  { cat "$work/apt-update.log" >&2; exit 1; }
rm -rf "$work/download" && mkdir -p "$work/download"
(cd "$work/download" && apt-get "${apt_opts[@]}" source --download-only libtommath) \
  >"$work/apt-source.log" 2>&1 || { cat "$work/apt-source.log" >&2; exit 1; }

dsc=("$work/download"/libtommath_*.dsc)
[ ${#dsc[@]} -eq 1 ] || { echo "expected one libtommath .dsc, found ${#dsc[@]}" >&2; exit 1; }
rm -rf "$work/source"
dpkg-source -x "${dsc[0]}" "$work/source" >"$work/dpkg-source.log" 2>&1 ||
  { cat "$work/dpkg-source.log" >&2; exit 1; }
dpkg-parsechangelog -l "$work/source/debian/changelog" -S Version
