// The installation key: this installation's secret, kept in the file that
// option -y names, which unlocks the stored bind passwords of the directory
// rules. It is read anew at every rebuild of those rules and never logged,
// shown or exported.
#ifndef QUORVANEL_INSTALLATION_KEY_H
#define QUORVANEL_INSTALLATION_KEY_H
#include <string>

// The longest key the file may hold; the cipher reads its first 16 bytes.
constexpr size_t INSTALLATION_KEY_MAX = 1022;

// Why a key text is no key.
enum class InstallationKeyFault { NONE, EMPTY, TOO_LONG, CHARACTERS };

// Whether every character is an ASCII letter, digit or '_', the characters
// of a key (an empty text passes).
bool installation_key_characters(const std::string& text);

// Takes one trailing newline off the file's text and checks the rest: one to
// INSTALLATION_KEY_MAX characters, each an ASCII letter, digit or '_'.
InstallationKeyFault installation_key_check(std::string& text);

// Reads the key file named by -y into `key`; false, with `key` empty, when
// no file is named (quietly) or when the file is absent, unreadable, not a
// regular file, empty, too long or holds another character (one error line
// naming the file and the fault, never its content).
bool installation_key_read(std::string& key);

#endif
