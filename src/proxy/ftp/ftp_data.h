// FTP data connections: passive or active set-up with the transfer command
// and its first reply, the relay or reading of the data, and the reply
// that closes a transfer on the control connection.
#ifndef QUORVANEL_FTP_DATA_H
#define QUORVANEL_FTP_DATA_H
#include <cstdint>
#include <string>

struct CONNECTION_T;
class Filebuf;
class Socket;

// An open transfer. refused: the server answered the command with a
// refusal (code in `code`), as opposed to a broken data connection.
struct FtpData {
    Socket* socket = nullptr;
    bool closing_reply_due = false;  // the server still owes the transfer's end reply
    bool refused = false;
    int code = -1;
};

// Opens the data connection (the ftp section's passive flag decides how) and
// sends `command`; the server's first reply must accept it.
FtpData ftp_data_open(CONNECTION_T* connection, const std::string& command);
// Frees the data socket and reads the transfer's end reply; false (and the
// control connection is not reused) when that reply is missing or a failure.
bool ftp_data_close(CONNECTION_T* connection, FtpData& data);
// Reads the whole data connection into the buffer, at most `limit` bytes;
// false when it was cut at the limit.
bool ftp_data_read_all(FtpData& data, Filebuf* buffer, unsigned limit, int timeout);

// The same as ftp_data_open with a formatted command (at most 255
// characters); the data socket, or null.
Socket* ftp_transfer_setup(CONNECTION_T* connection, const char* format, ...) __attribute__((format(printf, 2, 3)));
// net_transfer from the data socket standing in for the server socket.
int64_t ftp_transfer(CONNECTION_T* connection, int side, Socket* data, int64_t size);
// net_filebuf_read from the data socket into a new buffer.
Filebuf* ftp_transfer_filebuf(CONNECTION_T* connection, int side, Socket* data, int64_t size);
// The same for a file of unknown size, read until the data connection
// closes but held no further than `cap` bytes: past them the read stops
// (*stopped), the rest left for ftp_transfer.
Filebuf* ftp_transfer_filebuf_upto(CONNECTION_T* connection, Socket* data, uint64_t cap, bool* stopped);
// Read callback of a RETR's data socket: cache and download allowance.
int protocol_ftp_read_callback(void* connection, unsigned length, const char* bytes);

#endif
