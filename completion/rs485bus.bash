# Bash completion for rs485bus: its commands, each command's options (read from its
# own --help, so they stay in step), the user's bus names, and files where a file goes.

# The user's buses: the sockets in the runtime folder rs485bus uses.
_rs485bus_buses() {
  local dir=${XDG_RUNTIME_DIR:+$XDG_RUNTIME_DIR/rs485}
  [ -n "$dir" ] || dir=/tmp/rs485-$(id -u)
  local sock
  for sock in "$dir"/*.sock; do
    [ -e "$sock" ] || continue
    sock=${sock##*/}
    printf '%s\n' "${sock%.sock}"
  done
}

_rs485bus() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
  local commands="monitor list serve pty bridge extcap fault timeline version help"
  if [ "$COMP_CWORD" -eq 1 ]; then
    mapfile -t COMPREPLY < <(compgen -W "$commands --help --version" -- "$cur")
    return
  fi
  local command=${COMP_WORDS[1]}
  case $command in
    help)
      [ "$COMP_CWORD" -eq 2 ] && mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
      return ;;
    monitor|list|serve|pty|bridge|extcap|fault|timeline) ;;
    *) return ;;
  esac
  case $prev in
    --log|--pcap|--fifo|-o) mapfile -t COMPREPLY < <(compgen -f -- "$cur"); return ;;
    --frame) mapfile -t COMPREPLY < <(compgen -W "line gap modbus" -- "$cur"); return ;;
    --color) mapfile -t COMPREPLY < <(compgen -W "auto always never" -- "$cur"); return ;;
    --from|--to) return ;;
    --echo) [ "$command" = bridge ] && mapfile -t COMPREPLY < <(compgen -W "strip keep" -- "$cur"); return ;;
  esac
  if [[ $cur == -* ]]; then
    local options
    options=$("${COMP_WORDS[0]}" help "$command" 2>/dev/null | grep -oE -- '(^|[[ ])--?[a-zA-Z][a-zA-Z0-9-]*' | grep -oE -- '--?[a-zA-Z0-9-]+' | sort -u)
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
    return
  fi
  if [ "$command" = timeline ]; then
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    return
  fi
  mapfile -t COMPREPLY < <(compgen -W "$(_rs485bus_buses)" -- "$cur")
}
complete -F _rs485bus rs485bus
