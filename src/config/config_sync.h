// A slave proxy kept in step with its master: the master's exported
// configuration fetched at start-up and on a timer, loaded whenever its time
// moved, and saved as the slave's own configuration file.
#ifndef QUORVANEL_CONFIG_SYNC_H
#define QUORVANEL_CONFIG_SYNC_H
#include <string>

// Longest one synchronisation may take, connect, header and body together:
// it runs on the timer thread, and every other timer waits for it.
constexpr int CONFIG_SYNC_DEADLINE = 20;

// Whether the section `name` is synchronised: named by the comma-separated
// `only` list when that is not empty, and not named by `except`; names
// compare without case.
bool config_sync_selects(const std::string& name, const std::string& only, const std::string& except);

// One synchronisation with the master named by -M; nothing on a proxy that
// is not a slave. The argument is not used (timer callback form).
void config_sync(void*);

#endif
