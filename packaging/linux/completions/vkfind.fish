# fish completion for vkfind: its flags (single-dash words, not bundled), each offered until it
# is given; -n takes a number. vkfind takes no file arguments.
complete -c vkfind -f
complete -c vkfind -o h -n 'not contains -- -h (commandline -opc)' -d 'Print the usage listing'
complete -c vkfind -o i -n 'not contains -- -i (commandline -opc)' \
  -d 'Show all devices (dont launch web page)'
complete -c vkfind -o n -n 'not contains -- -n (commandline -opc)' -x \
  -d 'Number of retries (default 2)'
complete -c vkfind -o v -n 'not contains -- -v (commandline -opc)' \
  -d 'Verbose show more information'
