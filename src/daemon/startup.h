// The start-up sequence that builds the running proxy, and the main loop
// that accepts client connections for the life of the process.
#ifndef QUORVANEL_STARTUP_H
#define QUORVANEL_STARTUP_H
#include <ctime>

// Client ids of accepted connections: 1, 2, ...; only the main thread takes them.
extern unsigned clientid;

// Runs config once, then accepts connections forever.
[[noreturn]] void mainloop();
// The fixed start-up sequence; returns when the proxy is ready. A section
// description that does not parse ends the process with status 1.
void config();

// The next client id from a counter; 0 is never handed out, and after the
// largest value the ids start again at 1.
unsigned clientid_take(unsigned& counter);

// Seconds to add to the system clock so it reads on the scale of GMT dates
// converted as local time: minus the local zone's offset, summer time included.
int gmtoffset_compute(time_t now);

#endif
