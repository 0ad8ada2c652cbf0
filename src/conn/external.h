// Running an outside program for one request: the request variables are its
// environment, the input goes to its standard input or into a temporary file
// named on its command line, and its standard output comes back.
#ifndef QUORVANEL_EXTERNAL_H
#define QUORVANEL_EXTERNAL_H
#include <cstdint>

struct CONNECTION_T;
class Filebuf;

// Input modes.
enum { EXTERNAL_INPUT_STDIN = 0, EXTERNAL_INPUT_FILE = 1 };

// A program that has not closed its output within this many seconds is
// killed, so a stuck program cannot hold a worker (and a section lock).
extern int EXTERNAL_TIMEOUT;
// Most output bytes taken from one program; a program that writes more is
// killed and its output dropped.
extern uint32_t EXTERNAL_OUTPUT_MAX;

// Runs the command line (split as a shell would, without a shell) and returns
// everything it wrote to its standard output (the caller frees it). A program
// that cannot be executed gives an empty buffer and exit status 1. Null when
// nothing could be started, or when the program ran over its time or output
// bounds. *exit_status, when given, gets the program's exit code (0 when a
// signal ended it) whenever a program was started.
Filebuf* external_exec(CONNECTION_T* connection, const char* command_line, Filebuf* input, int input_mode,
                       int* exit_status);

#endif
