# hold_card INDEX: another program holds simulated card INDEX open until the session's shell
# ends: card_holder of the test build, whose stdin is the shell's end of a coprocess pipe.
# Returns once the card is open; when the shell exits it closes that pipe and waits for the
# holder to close the card.
hold_card() {
    local line
    coproc HOLDER { exec card_holder "$1"; }
    read -r line <&"${HOLDER[0]}"
    [ "$line" = open ]
    trap 'eval "exec ${HOLDER[1]}>&-"; wait "$HOLDER_PID"' EXIT
}
