// Becoming a daemon: detaching from the terminal, switching group and user,
// and the pid file that keeps a second instance from starting.
#ifndef QUORVANEL_DAEMON_H
#define QUORVANEL_DAEMON_H

// 0 when this process now owns the pid file; the pid of a running owner;
// 1 when the file cannot be written.
unsigned pid_check(const char* path);

// Switch to the -g group and the -u user, or record the current ones in
// `group` and `username`. An unknown name or a failed switch exits with 1.
void fix_gid();
void fix_uid();

// Two forks and setsid; returns in the grandchild only, with the working
// directory /, no terminal and descriptors 0 to 2 on /dev/null.
void daemon_detach();

#endif
