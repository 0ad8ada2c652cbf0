// The command line: options into the process-wide settings, the usage text,
// the version line and the checks main makes before it becomes a daemon.
#ifndef QUORVANEL_OPTIONS_H
#define QUORVANEL_OPTIONS_H
#include <string>

// What main does after the options are read.
enum OptionsResult {
    OPTIONS_RUN = 0,       // go on starting the proxy
    OPTIONS_EXIT_OK = 1,   // -h or -v answered: exit with status 0
    OPTIONS_EXIT_FAIL = 2  // a refused value, usage written: exit with status 1
};

// Reads every option into the settings (starting from their current values);
// writes the usage text or the version line where an option asks for it.
OptionsResult options_parse(int argc, char** argv);

int get_my_release_build();
// "Velmora Edition - VERSION - <label> - BUILD - <build>", no line feed.
std::string version_line();
// The usage text with the current settings and the program name as invoked.
std::string usage_text(const char* program);
// Writes usage_text for argv[0] to standard error.
void show_help(char** argv);

// Smallest n whose 2^n bytes a thread stack may have.
int stack_exponent_min();

// Zeroes the arguments after the program name so option values (passwords
// of a master URL, user names) do not show in the process list.
void options_wipe(int argc, char** argv);

// The configuration and section-description files must be given and exist;
// writes the message to standard error and returns 1 when not, else 0.
int options_check_files();

// Makes every relative file setting absolute against the current directory,
// since the daemon changes to / before it opens any of them; 1 (message on
// standard error) when a path cannot be made absolute or no longer fits its
// setting, else 0.
int options_make_absolute();

#endif
