// Becoming a daemon: detaching from the terminal, switching group and user,
// and the pid file that keeps a second instance from starting.
#include "daemon.h"
#include "settings.h"
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The pid a pid file names when that process still runs, else 0. Only real
// single processes count: 0 and negative numbers would address process
// groups, and our own pid can only be a leftover from an earlier boot.
unsigned pid_file_owner(const char* path) {
    FILE* file = fopen(path, "r");
    if (!file) return 0;
    long pid = 0;
    int read = fscanf(file, "%ld", &pid);
    fclose(file);
    if (read != 1 || pid <= 0 || pid > INT_MAX || pid == getpid()) return 0;
    // SIGCHLD is ignored by default, so the probe disturbs nobody; EPERM
    // still means the process exists.
    if (kill((pid_t)pid, SIGCHLD) == 0 || errno == EPERM) return (unsigned)pid;
    return 0;
}

// Points a closed standard descriptor at /dev/null, so later writes to
// standard output or error cannot land in a file or socket opened since.
void descriptors_to_null() {
    int fd = open("/dev/null", O_RDWR);
    while (fd >= 0 && fd < 2) fd = dup(fd);
    if (fd > 2) close(fd);
}

}  // namespace

unsigned pid_check(const char* path) {
    unsigned owner = pid_file_owner(path);
    if (owner) return owner;
    unlink(path);
    // A fresh file, never one that appeared in between (or a link planted there).
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return 1;
    char text[32];
    int len = snprintf(text, sizeof text, "%u\n", (unsigned)getpid());
    bool written = write(fd, text, len) == len;
    if (close(fd) != 0) written = false;
    return written ? 0 : 1;
}

void fix_gid() {
    if (!group[0]) {
        struct group* current = getgrgid(getgid());
        if (current && current->gr_name) setting_set(group, sizeof group, current->gr_name);
        else snprintf(group, sizeof group, "%d", (int)getgid());
        return;
    }
    struct group* wanted = getgrnam(group);
    if (!wanted) {
        fprintf(stderr, "getgrnam: unknown group\n");
        exit(1);
    }
    // Root's supplementary groups must not follow the daemon into the new group.
    if (geteuid() == 0 && setgroups(1, &wanted->gr_gid) != 0) {
        perror("setgroups");
        exit(1);
    }
    if (setgid(wanted->gr_gid) != 0) {
        perror("setgid");
        exit(1);
    }
}

void fix_uid() {
    if (!username[0]) {
        struct passwd* current = getpwuid(getuid());
        if (current && current->pw_name) setting_set(username, sizeof username, current->pw_name);
        else snprintf(username, sizeof username, "%d", (int)getuid());
        return;
    }
    struct passwd* wanted = getpwnam(username);
    if (!wanted) {
        fprintf(stderr, "getpwnam: unknown user\n");
        exit(1);
    }
    if (geteuid() == 0 && wanted->pw_uid != 0) {
        // Dropping root: without -g the user's own group replaces root's, and
        // the supplementary groups become the user's, not root's.
        gid_t gid = getgid();
        if (gid == 0) {
            gid = wanted->pw_gid;
            if (setgid(gid) != 0) {
                perror("setgid");
                exit(1);
            }
            struct group* primary = getgrgid(gid);
            if (primary && primary->gr_name) setting_set(group, sizeof group, primary->gr_name);
            else snprintf(group, sizeof group, "%d", (int)gid);
        }
        if (initgroups(wanted->pw_name, gid) != 0) {
            perror("initgroups");
            exit(1);
        }
    }
    if (setuid(wanted->pw_uid) != 0) {
        perror("setuid");
        exit(1);
    }
}

void daemon_detach() {
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "failed to fork daemon: first fork failed\n");
        exit(1);
    }
    if (pid > 0) exit(0);
    if (chdir("/") != 0) {
        perror("chdir /");
        exit(1);
    }
    setsid();
    umask(0);
    close(0);
    close(1);
    close(2);
    descriptors_to_null();
    pid = fork();
    if (pid < 0) {
        fprintf(stderr, "failed to fork daemon: second fork failed\n");
        exit(1);
    }
    if (pid > 0) exit(0);
}
