// Reading the installation key file: opened without blocking and only as a
// regular file, read with a bound, so a FIFO or a device named by mistake
// cannot hold the rebuild of the directory rules.
#include "installation_key.h"
#include "log.h"
#include "settings.h"
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* fault_text(InstallationKeyFault fault) {
    switch (fault) {
    case InstallationKeyFault::EMPTY: return "is empty";
    case InstallationKeyFault::TOO_LONG: return "holds more than 1022 characters";
    case InstallationKeyFault::CHARACTERS: return "holds a character other than letters, digits and '_'";
    case InstallationKeyFault::NONE: break;
    }
    return "";
}

void key_refused(const char* reason) {
    putlog(LOG_ERROR | LOG_SECURITY, "installation key file %s %s: no installation key, stored passwords stay locked",
           installation_key_file, reason);
}

// The file's text, at most one byte beyond the longest key and its newline;
// false with the reason logged when it cannot be read.
bool key_file_text(std::string& text) {
    int fd = open(installation_key_file, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        key_refused(errno == ENOENT ? "does not exist" : "cannot be opened");
        return false;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        key_refused("is not a regular file");
        return false;
    }
    char buffer[INSTALLATION_KEY_MAX + 2];
    size_t filled = 0;
    while (filled < sizeof buffer) {
        ssize_t got = read(fd, buffer + filled, sizeof buffer - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            close(fd);
            key_refused("cannot be read");
            return false;
        }
        if (got == 0) break;
        filled += (size_t)got;
    }
    close(fd);
    text.assign(buffer, filled);
    memset(buffer, 0, sizeof buffer);
    return true;
}

}  // namespace

bool installation_key_characters(const std::string& text) {
    for (char c : text) {
        unsigned char u = (unsigned char)c;
        if (!((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_')) return false;
    }
    return true;
}

InstallationKeyFault installation_key_check(std::string& text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.empty()) return InstallationKeyFault::EMPTY;
    if (text.size() > INSTALLATION_KEY_MAX) return InstallationKeyFault::TOO_LONG;
    if (!installation_key_characters(text)) return InstallationKeyFault::CHARACTERS;
    return InstallationKeyFault::NONE;
}

bool installation_key_read(std::string& key) {
    key.clear();
    if (!installation_key_file[0]) return false;
    std::string text;
    if (!key_file_text(text)) return false;
    InstallationKeyFault fault = installation_key_check(text);
    if (fault != InstallationKeyFault::NONE) {
        text.assign(text.size(), '\0');
        key_refused(fault_text(fault));
        return false;
    }
    key.swap(text);
    return true;
}
