// The POSIX console behind the platform's con_* and stf_* calls.
#ifndef RS485_CONSOLE_H
#define RS485_CONSOLE_H

namespace rs485 {
class Pacer;
}

namespace rs485::console {

// The pacer to tell when the console blocked, and to let block when the station idles.
void set_pacer(Pacer* pacer);

// Fills any of descriptors 0 to 2 that is closed with /dev/null, read-only, so that
// nothing opened later (the trace) takes the place of standard output.
void claim_standard_fds();
// Saves the terminal (when standard input is one) and installs the signal handlers.
void start();
// Puts the terminal back as start() found it. Safe to call more than once.
void restore();
// Writes out what the station printed and the console still holds.
void flush_output();
// The terminating signal that arrived (SIGINT, SIGTERM, SIGHUP, SIGQUIT), or 0.
int signal_received();
// Standard input's descriptor when it can still deliver input, else -1 (for
// callers that block on it together with other descriptors).
int input_fd();

}  // namespace rs485::console

#endif
