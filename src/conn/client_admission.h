// Admission of clients under the process's descriptor limit: an admitted
// client may need a second descriptor for its server connection, so clients
// are taken only while both fit beside the descriptors the daemon keeps.
#ifndef QUORVANEL_CLIENT_ADMISSION_H
#define QUORVANEL_CLIENT_ADMISSION_H

// Descriptors one client may hold at once: its own and its server's.
constexpr unsigned long DESCRIPTORS_PER_CLIENT = 2;
// Kept free beyond the clients for what comes and goes: name lookups, cache
// files, log files opened anew, the accept of a client that is then refused.
constexpr unsigned long DESCRIPTOR_HEADROOM = 16;

// How many clients fit under `limit` descriptors when the daemon holds `own`
// for itself. A small limit gives up part of the headroom rather than every
// client.
unsigned long client_admission_capacity(unsigned long limit, unsigned long own);

// The process's descriptor limit now; 0 when it has none.
unsigned long descriptor_limit();
// Descriptors open in the process (its listeners, logs, pipes and stores
// once start-up is done).
unsigned long descriptors_open_count();

// The descriptors the daemon holds for itself; set once start-up is done.
void client_admission_own_set(unsigned long own);
// Takes a place for one more client under `limit` (0: no limit); false when
// the process could not serve it.
bool client_admission_take(unsigned long limit);
// At the limit, the oldest lingering close gives its place up (lingering.h)
// and a place is waited for within LINGERING_GIVE_WAY_MS; false when none
// lingered, or none gave way in time.
bool client_admission_take_after_lingering(unsigned long limit);
// Gives a taken place back when its client connection ends.
void client_admission_release();
// Places taken now.
unsigned long client_admission_count();

// Gives a client that cannot be served now the short 503 with Retry-After in
// one write that never waits, and ends the sending side after it; the
// descriptor stays open for the caller to close.
void client_busy_answer(int fd);
// Answers a client that was not admitted with client_busy_answer and closes
// it; logged once per interval while refusals go on.
void client_refuse(int fd, const char* client_ip, unsigned long limit);

#endif
