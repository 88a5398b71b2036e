# The desktop entry and mimeapps.list helpers of scripts/install and scripts/install-desktop.
# Sourced; each function answers through its status and the variables its comment names.

# Sets `resolved` to PATH made absolute against the current directory, with `.`, `..` and links
# resolved, every character kept (a command substitution alone drops trailing newlines).
resolve_path() {
  local out
  out=$(realpath -m -- "$1" && printf x) || return 1
  out=${out%x}
  resolved=${out%$'\n'}
}

# Succeeds when a desktop entry can start the program PATH, and otherwise sets `unnamable` to the
# reason. An entry holds UTF-8 text on one line, a program path holds no "=", and a "%" would have
# to be written "%%", which launchers look up as it stands and then do not find.
desktop_can_name() {
  local path=$1
  unnamable=''
  if [[ "$path" == *[[:cntrl:]]* ]]; then
    unnamable='a control character'
  elif [[ "$path" == *%* ]]; then
    unnamable='a "%"'
  elif [[ "$path" == *=* ]]; then
    unnamable='an "="'
  elif ! printf '%s' "$path" | iconv -f UTF-8 -t UTF-8 >/dev/null 2>&1; then
    unnamable='bytes that are not UTF-8'
  fi
  [[ -z "$unnamable" ]]
}

# Sets `quoted` to PATH as the program of an Exec line. A plain path goes in as it is (the generic
# xdg-open reads the line's first word as the program); any other is quoted, with `"`, "`", `$`
# and `\` escaped inside the quotes and every backslash then escaped again as the file's string
# values require.
exec_quote() {
  local path=$1 inner='' i c
  if [[ "$path" =~ ^[A-Za-z0-9_/.+-]+$ ]]; then
    quoted=$path
    return
  fi
  for ((i = 0; i < ${#path}; i++)); do
    c=${path:i:1}
    case $c in
      '\') inner+='\\\\' ;;
      '"' | '`' | '$') inner+="\\\\$c" ;;
      *) inner+=$c ;;
    esac
  done
  quoted="\"$inner\""
}

# Sets `unescaped` to a desktop entry value with the format's string escapes (\s \n \t \r \\) undone.
unescape_value() {
  local value=$1 i=0
  unescaped=''
  while ((i < ${#value})); do
    if [[ "${value:i:1}" == '\' ]] && ((i + 1 < ${#value})); then
      case ${value:i+1:1} in
        s) unescaped+=' ' ;; n) unescaped+=$'\n' ;; t) unescaped+=$'\t' ;; r) unescaped+=$'\r' ;; '\') unescaped+='\' ;;
        *) unescaped+=${value:i:2} ;;
      esac
      i=$((i + 2))
    else
      unescaped+=${value:i:1}
      i=$((i + 1))
    fi
  done
}

# Sets `program` to the program an Exec value starts: its first argument, unquoted the way the
# format quotes it, with "%%" read as "%".
exec_program() {
  local value i=1
  unescape_value "$1"
  value=$unescaped
  program=''
  if [[ "$value" != '"'* ]]; then
    program=${value%%[[:space:]]*}
  else
    while ((i < ${#value})) && [[ "${value:i:1}" != '"' ]]; do
      [[ "${value:i:1}" == '\' ]] && i=$((i + 1))
      program+=${value:i:1}
      i=$((i + 1))
    done
  fi
  program=${program//%%/%}
}

# Sets `programs` to every program a desktop entry runs (its Exec and TryExec lines, in every
# group). Fails when the entry cannot be read.
entry_programs() {
  local line
  programs=()
  while IFS= read -r line || [[ -n "$line" ]]; do
    line=${line%$'\r'}
    case $line in
      Exec=*) exec_program "${line#Exec=}"; programs+=("$program") ;;
      TryExec=*) unescape_value "${line#TryExec=}"; programs+=("$unescaped") ;;
    esac
  done < "$1"
}

# The two rewrites of a mimeapps.list. Both keep every other line, section header and comment as
# it is, keep a line's CRLF end, and exit with 3, having changed nothing, when the list would not
# change. A list's line ends are kept by its own lines; a line added to a CRLF list gets one too.
#
# Drops the associations of the desktop entries named in `gone` (a line naming nothing else goes).
mimeapps_drop='
  BEGIN { n = split(gone, names, " "); for (i = 1; i <= n; i++) drop[names[i]] = 1 }
  { cr = sub(/\r$/, "") ? "\r" : "" }
  /^[^#[][^=]*=/ {
    key = substr($0, 1, index($0, "=") - 1); value = substr($0, index($0, "=") + 1)
    count = split(value, apps, ";"); kept = ""; changed = 0
    for (i = 1; i <= count; i++) {
      app = apps[i]
      gsub(/^[ \t]+|[ \t]+$/, "", app)
      if (app in drop) { changed = 1; continue }
      if (apps[i] != "") kept = kept apps[i] ";"
    }
    if (changed) {
      any = 1
      if (kept != "") print key "=" (value ~ /;[ \t]*$/ ? kept : substr(kept, 1, length(kept) - 1)) cr
      next
    }
  }
  { print $0 cr }
  END { exit any ? 0 : 3 }
'
# Makes the entry `app` the default of every type named in `types`, under [Default Applications]:
# a type'"'"'s first line there names it, later ones go, and a type without a line gets one at the
# end of the section (the section is added at the end of the list when there is none).
mimeapps_default='
  BEGIN { n = split(types, wanted, " ") }
  NR == 1 { eol = /\r$/ ? "\r" : "" }
  function add_missing(   i) {
    for (i = 1; i <= n; i++)
      if (!(wanted[i] in done)) { print wanted[i] "=" app eol; done[wanted[i]] = 1; any = 1 }
  }
  function put_blanks(   i) { for (i = 1; i <= blanks; i++) print blank[i]; blanks = 0 }
  {
    cr = sub(/\r$/, "") ? "\r" : ""
    last_blank = ($0 == "")
    if ($0 ~ /^\[/) {
      if (section) add_missing()
      put_blanks()
      section = ($0 == "[Default Applications]")
      found = found || section
      print $0 cr
      next
    }
    # Blank lines of the section wait: a line added at its end goes before them.
    if (section && $0 == "") { blank[++blanks] = cr; next }
    put_blanks()
    if (section && index($0, "=")) {
      key = substr($0, 1, index($0, "=") - 1)
      gsub(/^[ \t]+|[ \t]+$/, "", key)
      for (i = 1; i <= n; i++) {
        if (key != wanted[i]) continue
        if (key in done) { any = 1; next }
        done[key] = 1
        if ($0 != key "=" app) any = 1
        print key "=" app cr
        next
      }
    }
    print $0 cr
  }
  END {
    if (section) add_missing()
    put_blanks()
    if (!found) {
      if (NR > 0 && !last_blank) print eol
      print "[Default Applications]" eol
      add_missing()
    }
    exit any ? 0 : 3
  }
'

# Writes the mimeapps.list LIST rewritten by the awk PROGRAM (its variables given as NAME=VALUE
# arguments) into a new file beside the file it names (links resolved, so a linked list stays a
# link), with the list's mode (0644 for a list that does not exist yet), and sets `rewritten` to
# that file (nothing when the list would not change) and `target` to the file it replaces. Fails,
# leaving nothing behind, when a step fails; the list itself is never touched here.
prepare_list() {
  local list=$1 program=$2 status input assignments=() each
  shift 2
  for each in "$@"; do assignments+=(-v "$each"); done
  rewritten=''
  resolve_path "$list" || return 1
  target=$resolved
  input=$target
  [[ -e "$target" || -L "$target" ]] || input=/dev/null
  # A first pass decides without writing, so a list that stays needs no writable folder.
  awk "${assignments[@]}" "$program" < "$input" > /dev/null && status=0 || status=$?
  ((status == 3)) && return 0
  ((status == 0)) || return 1
  rewritten=$(mktemp "$target.XXXXXX") || return 1
  awk "${assignments[@]}" "$program" < "$input" > "$rewritten" && status=0 || status=$?
  if ((status == 0)); then
    if [[ "$input" == /dev/null ]]; then chmod 0644 -- "$rewritten"; else chmod --reference="$target" -- "$rewritten"; fi && return 0
  fi
  rm -f -- "$rewritten"
  rewritten=''
  ((status == 3))
}
