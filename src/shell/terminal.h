// The interactive terminal: what arrives on the line goes to the screen and keys go out on the
// line, unechoed, so the screen shows only what the other end sends back. The ESC key opens a
// one-key command prompt (transmit, receive, line rate, port, hang up, Overdrive, send an ESC,
// quit); each command runs once and the terminal resumes. Keys without a character (cursor,
// editing, function keys) go out as the sequences a Linux terminal sends for them, following the
// far side's choice of cursor key mode as it passes on its way to the screen.
//
// The loop polls without pause: one look at the line and one at the keyboard per pass, showing
// at most one received byte. Received bytes are gathered for the screen while more keep coming
// and written the first time a pass finds the line idle, so a burst costs few writes and a lone
// byte is never held back.
#pragma once

namespace brivo {

// Runs the terminal until the Quit command, which closes the port and ends the program with
// status 0. Never returns.
[[noreturn]] void terminal_mode();

}  // namespace brivo
