// The processor registry: functions that the policy, authentication and
// scanning parts attach to numbered stages of a request's road, and the
// registry of whole-request handlers by URL scheme. Both are filled during
// start-up, then only read, so they need no lock. Shared with plug-ins, so
// their layout is fixed.
#ifndef QUORVANEL_PROCESSORS_H
#define QUORVANEL_PROCESSORS_H
#include <string>
#include <vector>

struct CONNECTION_T;
class Filebuf;

enum ProcessorStage : int {
    reqcheck = 0,    // before the cache lookup; no buffer; 1: blocked and answered
    reqmod = 1,      // after auth, on the request body; 1: answer prepared in rheader
    respcheck = 2,   // on a buffered response body; 1: blocked and answered
    respmod = 3,     // after respcheck, on the response body; every function runs
    buffcheck = 4,   // buffering decision; no buffer; 1: buffer the whole body
    reqheader = 5,   // on the raw request header text; every function runs
    respheader = 6,  // on the raw response header text; every function runs
    auth = 7,        // first in process_request, on the request body; 1: answer prepared
};

// Processors return 1 when they have answered or blocked the request (in
// buffcheck: when the whole response body must be buffered).
typedef int (*processor_fn)(CONNECTION_T*, Filebuf*);

struct Processor {
    int stage;
    processor_fn function;
};

class Processors {
public:
    // 0 when the function is already registered, for any stage; otherwise
    // appends it and returns 1.
    int Add(processor_fn function, int stage);
    // Removes the first registration of the function; 1 if there was one.
    int Remove(processor_fn function);
    // How many registrations there are, and dropping those after the first
    // `count`: a module that fails takes back what it registered.
    size_t Count() const { return list.size(); }
    void Truncate(size_t count) { if (count < list.size()) list.resize(count); }
    // Runs the stage's functions in registration order. In reqcheck, reqmod,
    // respcheck, buffcheck and auth the run stops after a result of exactly
    // 1. The last result, 0 when none ran.
    int Execute(int stage, CONNECTION_T* connection, Filebuf* buffer);

private:
    std::vector<Processor> list;  // registration order
};

extern Processors processors;

// A handler that serves a whole request for one URL scheme.
typedef int (*protocol_fn)(CONNECTION_T*);

struct Protocol {
    std::string scheme;
    protocol_fn function;
};

class Protocols {
public:
    // 0 when the function is already registered (whatever its scheme);
    // otherwise appends it and returns 1.
    int Add(protocol_fn function, std::string scheme);
    // Removes the first registration of the function; 1 if there was one.
    int Remove(protocol_fn function);
    size_t Count() const { return list.size(); }
    void Truncate(size_t count) { if (count < list.size()) list.resize(count); }
    // The result of the first handler whose scheme equals the given one byte
    // for byte; -1 when there is none.
    int Execute(std::string scheme, CONNECTION_T* connection);

private:
    std::vector<Protocol> list;  // registration order
};

extern Protocols protocols;

// Runs stages auth and reqmod for the request driver and sends the answer a
// processor prepared in rheader and body. 1: the request goes on; 0: an
// answer has been sent and the request is finished. body is the
// connection's body buffer.
int process_request(CONNECTION_T* connection, Filebuf* body);

#endif
