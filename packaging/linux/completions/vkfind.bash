# bash completion for vkfind: its flags, each offered until it is given; after -n a number
# follows, which is not completed. vkfind takes no other arguments, so an empty word completes
# to the flags too.
_vkfind() {
  local cur prev words cword flag flags=()
  _init_completion || return
  case $prev in
  -n) return ;;
  esac
  for flag in -h -i -n -v; do
    [[ " ${words[*]:1:cword-1} " == *" $flag "* ]] || flags+=("$flag")
  done
  mapfile -t COMPREPLY < <(compgen -W "${flags[*]}" -- "$cur")
}
complete -F _vkfind vkfind
