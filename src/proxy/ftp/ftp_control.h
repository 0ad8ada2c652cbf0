// The FTP control connection: commands out, whole replies in (multi-line
// replies read to their last line) within the ftp section's timeout.
#ifndef QUORVANEL_FTP_CONTROL_H
#define QUORVANEL_FTP_CONTROL_H
#include <string>

struct CONNECTION_T;

struct FtpReply {
    int code = -1;     // -1: nothing could be read
    std::string text;  // the last line
};

// Seconds a reply may take: the ftp section's timeout (60 when unset).
int ftp_timeout(CONNECTION_T* connection);
// One whole reply from the control connection, all its lines within one
// ftp timeout; code -1 when none came whole in time, or when the client
// hung up meanwhile (its socket is then marked closed).
FtpReply ftp_reply_read(CONNECTION_T* connection);
// Reads replies until one has code1 or code2 (a code2 of 0 also stops at
// a line without a code), all of them within one ftp timeout; the last
// code read, -1 when nothing came.
int ftp_code_wait(CONNECTION_T* connection, int code1, int code2);

// Sends "<verb> <argument>\r\n" (or the verb alone); false when the argument
// holds a line break (it would smuggle a second command) or the write fails.
bool ftp_command_send(CONNECTION_T* connection, const char* verb, const std::string& argument);
// A command line as the user typed it ("raw" action); false on a line break.
bool ftp_line_send(CONNECTION_T* connection, const std::string& line);

#endif
