// The "ftp" section: the FTP client's settings (passive mode, timeout,
// default login, listing sort order). It has no rules.
#ifndef QUORVANEL_FTP_SETTINGS_H
#define QUORVANEL_FTP_SETTINGS_H
#include "section.h"
#include <string>

class FtpSection : public Section {
public:
    enum Global { PASSIVE, TIMEOUT, USER, PASSWORD, SORTORDER, SORTFIELD };

    // Default login when the URL names none; read under the section lock.
    const std::string* user;
    const std::string* password;

    FtpSection();
    void update() override {}

    int passive_get();
    int timeout_get();
    int sortorder_get();
    int sortfield_get();

private:
    const int* passive;
    const int* timeout;
    const int* sortorder;
    const int* sortfield;
};

extern FtpSection* ftp_section;

#endif
