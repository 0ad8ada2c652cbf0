// The "external" section: outside filter programs for requests, responses
// and authentication, and how their output changes the request: its header
// and body (exit code 0 only), its user and its profiles.
#ifndef QUORVANEL_EXTERNAL_RULES_H
#define QUORVANEL_EXTERNAL_RULES_H
#include "header.h"
#include "section.h"
#include "stringlist.h"
#include <cstddef>
#include <string>
#include <vector>

class Filebuf;
class Item;
struct CONNECTION_T;

// Set on a connection once an authentication program has failed on it;
// never cleared while the connection lives.
constexpr uint32_t ACCESS_EXTERNAL_FAILED = 0x1;

// Stage bits of a rule.
enum : int { EXTERNAL_REQUESTS = 1, EXTERNAL_RESPONSES = 2, EXTERNAL_AUTH = 4 };
// Input-header bits of a rule.
enum : int { EXTERNAL_REQUEST_HEADER = 1, EXTERNAL_RESPONSE_HEADER = 2 };

// One rule, built from an entry's fields by position.
class External {
public:
    int enabled = 0;
    std::string comment;
    StringList ldap_profiles;
    StringList profiles;
    std::string command;
    int input_mode = 0;
    int stages = 0;
    int auth_program = 0;
    int input_headers = 0;

    explicit External(const Item& item);
    bool applies(const CONNECTION_T* connection, int stage_bits) const;
};

// A program's output read as an HTTP message.
struct ExternalOutput {
    size_t header_length = 0;   // bytes of the header block, its empty line included
    bool empty_header = false;  // the output began with its empty line
    bool response = false;      // the header is a response ("HTTP/" first)
    HeaderPtr header;           // the parsed header; null for an empty or broken one
    // Header lines that set the user and add profiles; null when absent.
    const char* username = nullptr;
    std::vector<std::string> profile_lines;
};

// Reads the output: its header block (up to and including the first empty
// line, or all of it), parsed as a response or a request.
ExternalOutput external_output_read(const char* data, size_t size);

// Appends the names of an X-profiles value (split at commas, not trimmed)
// that the list does not yet hold, in order.
void external_profiles_add(StringList& profiles, const std::string& value);

class ExternalSection : public Section {
public:
    enum Global { ENABLED };
    enum RuleField {
        RULE_ENABLED,
        RULE_COMMENT,
        RULE_LDAP_PROFILES,
        RULE_PROFILES,
        RULE_COMMAND,
        RULE_INPUT_MODE,
        RULE_STAGES,
        RULE_AUTH_PROGRAM,
        RULE_INPUT_HEADERS
    };

    const int* enabled;  // read in place under the section lock

    ExternalSection();
    ~ExternalSection() override;
    void update() override;

    // 1 when a rule would run for the stage bits.
    int check_match(CONNECTION_T* connection, int stages) const;
    // Runs the matching rules in order and applies their output.
    int process(CONNECTION_T* connection, Filebuf* buffer, int stages) const;

private:
    std::vector<External> rules;  // guarded by the section lock
};

int external_reqmod(CONNECTION_T* connection, Filebuf* buffer);
int external_respmod(CONNECTION_T* connection, Filebuf* buffer);
int external_auth(CONNECTION_T* connection, Filebuf* buffer);
int external_buffcheck(CONNECTION_T* connection, Filebuf* buffer);

extern ExternalSection* external_section;

#endif
