// The terminal while the live display runs: keys arrive without Enter and
// are not echoed. Whatever ends the emulator puts the terminal back.
#pragma once

// Puts standard input, when it is a terminal, into non-canonical no-echo
// mode and arranges the restore for exit, fatal signals and Ctrl-Z.
// False when standard input is no terminal (no keys then).
bool terminal_keys_begin();
// Back to the terminal's own settings; safe to call again and from a
// signal handler.
void terminal_restore();
// A key pressed since the last call, or -1.
int terminal_key();
// Columns of standard output's terminal; 80 when it does not say.
int terminal_width();
