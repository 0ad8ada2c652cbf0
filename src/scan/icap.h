// The "icap" section: ICAP services that modify requests (REQMOD) and
// responses (RESPMOD), the preview size each learns by OPTIONS, the choice
// of a service for a request, and the processors of the three stages.
#ifndef QUORVANEL_ICAP_H
#define QUORVANEL_ICAP_H
#include "icap_message.h"
#include "section.h"
#include "stringlist.h"
#include <string>
#include <vector>

class Filebuf;
class Item;
class Socket;
struct CONNECTION_T;

// One service entry, built from an entry's fields by position.
class ICAP {
public:
    int enabled = 0;
    std::string comment;
    StringList profiles;
    std::string host;
    std::string service;
    int port = 0;
    int methods = 0;
    int max_preview = -1;  // learned by OPTIONS; -1: unknown

    explicit ICAP(const Item& item);
    // The copy asks the service for its preview size (see update()).
    ICAP(const ICAP& other);
    ICAP& operator=(const ICAP&) = delete;

    // Whether the entry takes part for the request and one of the method bits.
    bool applies(CONNECTION_T* connection, int method_bits) const;
};

class ICAPSection : public Section {
public:
    enum Global { ENABLED };
    enum EntryField {
        ENTRY_ENABLED,
        ENTRY_COMMENT,
        ENTRY_PROFILES,
        ENTRY_HOST,
        ENTRY_SERVICE,
        ENTRY_PORT,
        ENTRY_METHODS
    };

    const int* enabled;  // read in place under the section lock

    ICAPSection();
    ~ICAPSection() override;
    // Rebuilds the entries, asking each enabled service for its preview.
    void update() override;

    // 1 when an entry applies to the request for one of the method bits.
    int check_match(CONNECTION_T* connection, int methods);
    // Runs the applicable entries in order until one exchange answers 1.
    int process(CONNECTION_T* connection, Filebuf* buffer, int methods);
    // One REQMOD or RESPMOD exchange with one service; 1 when it answered 200.
    int protocol_icap(CONNECTION_T* connection, Filebuf* buffer, int methods, const char* host, const char* service,
                      unsigned port, unsigned preview);
    static encapsulated_t encapsulation_parse(char* value) { return ::encapsulation_parse(value); }

private:
    std::vector<ICAP> entries;  // guarded by the section lock
};

// The service's preview size from an OPTIONS exchange, or -1.
int get_max_preview(int methods, const char* host, const char* service, unsigned port);

// A usable connection to the ICAP server: an idle pooled one that is still
// sound, else a new one (only a new one with fresh set). Null when none can
// be made. *pooled says which it is.
Socket* get_icap_socket(const char* host, unsigned port, bool fresh = false, bool* pooled = nullptr);
// Parks an idle ICAP connection in the server pool.
void icap_socket_park(Socket* socket, const char* host, unsigned port);

// The time an ICAP server has for the reply to OPTIONS. The reply of an
// exchange has the rule's timeout (icap_reply_timing).
constexpr int ICAP_OPTIONS_WAIT = 6;

int icap_reqmod(CONNECTION_T* connection, Filebuf* buffer);
int icap_respmod(CONNECTION_T* connection, Filebuf* buffer);
int icap_buffcheck(CONNECTION_T* connection, Filebuf* buffer);

extern ICAPSection* icap_section;

#endif
