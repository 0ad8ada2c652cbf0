// Section "external": the rules, their processors, and one program run with
// its output applied to the request.
#include "external_rules.h"
#include "connection.h"
#include "external.h"
#include "field.h"
#include "filebuf.h"
#include "interface_test.h"
#include "log.h"
#include "mem.h"
#include "processors.h"
#include "profile_find.h"
#include "scan_frame.h"
#include "subsection.h"
#include <cstdlib>
#include <cstring>
#include <memory>
#include <shared_mutex>
#include <strings.h>

// Runs outside programs on a request or a response and carries what they print back into the
// connection. A processor picks the stage bits and calls process, which walks the rules in order
// and feeds each program the raw headers it asks for, followed by the buffer. The output is split
// into header and body by external_output_read and put into effect by output_apply, so a later
// rule works on the header, user, profiles and buffer an earlier one left behind. The rules are
// read under the shared section lock, and the processors do nothing while this pointer is null.
ExternalSection* external_section = nullptr;

namespace {

constexpr FieldSpec global_fields[] = {
    {ExternalSection::ENABLED, "enabled", FIELD_BOOL},
};

// The first member of a row is the position by which External's constructor looks the value up, so
// a new field needs an enum value, a row here and a line in that constructor.
constexpr FieldSpec rule_fields[] = {
    {ExternalSection::RULE_ENABLED, "enabled", FIELD_BOOL},
    {ExternalSection::RULE_COMMENT, "comment", FIELD_STRING},
    {ExternalSection::RULE_LDAP_PROFILES, "ldap_profiles", FIELD_STRING_LIST},
    {ExternalSection::RULE_PROFILES, "profiles", FIELD_STRING_LIST},
    {ExternalSection::RULE_COMMAND, "command", FIELD_STRING},
    {ExternalSection::RULE_INPUT_MODE, "input_mode", FIELD_STRING_SELECT_ONE},
    {ExternalSection::RULE_STAGES, "stages", FIELD_STRING_SELECT_MANY},
    {ExternalSection::RULE_AUTH_PROGRAM, "auth_program", FIELD_BOOL},
    {ExternalSection::RULE_INPUT_HEADERS, "input_headers", FIELD_STRING_SELECT_MANY},
};

// The const methods must still take the section lock, and a shared_lock needs a non-const object;
// the cast is there for locking alone.
Section& lockable(const ExternalSection* section) { return *const_cast<ExternalSection*>(section); }

// The length of the empty header an output begins with, else 0: its first
// line is empty, and a second empty line right after it belongs to it too.
size_t empty_first_line(const char* data, size_t size) {
    // Each line ending is tested on its own, so "\n" and "\r\n" may be mixed. "\r\n\r\nbody" sets
    // first to 2 and returns 4, "\nbody" returns 1, and "body" returns 0. The size checks come
    // before each read, so a one-byte output is not read past its end.
    size_t first = 0;
    if (size >= 1 && data[0] == '\n') first = 1;
    else if (size >= 2 && data[0] == '\r' && data[1] == '\n') first = 2;
    if (first == 0) return 0;
    if (size >= first + 1 && data[first] == '\n') return first + 1;
    if (size >= first + 2 && data[first] == '\r' && data[first + 1] == '\n') return first + 2;
    return first;
}

// The program's input: the raw headers asked for, then the buffer.
void input_build(Filebuf& input, CONNECTION_T* connection, const External& rule, Filebuf* buffer) {
    const HEADER* request = connection->header;
    const HEADER* response = connection->rheader;
    // With both bits set the request header comes first, then the response header, then the body.
    // A header that is absent is left out without notice, as the response header may be at the
    // request stage.
    if ((rule.input_headers & EXTERNAL_REQUEST_HEADER) && request && request->raw_header)
        input.Add(request->raw_header, unsigned(strlen(request->raw_header)));
    if ((rule.input_headers & EXTERNAL_RESPONSE_HEADER) && response && response->raw_header)
        input.Add(response->raw_header, unsigned(strlen(response->raw_header)));
    if (buffer && buffer->size) input.Add(buffer->data, buffer->size);
}

void user_set(CONNECTION_T* connection, const char* value) {
    putlog(LOG_DEBUG | LOG_EXTERNAL, "X-username: %s", value);
    // The old name is freed before the new one is copied, so value must not point into
    // connection->user.
    free(connection->user);
    connection->user = xstrdup(value);
}

// Applies one program's output. trusted_identity: an X-username line may
// set the user (not after a failed authentication).
void output_apply(CONNECTION_T* connection, Filebuf* buffer, Filebuf* output, int status, bool trusted_identity) {
    ExternalOutput read = external_output_read(output->data, output->size);
    if (!read.header && !read.empty_header && output->size > 0) {
        if (read.response) putlog(LOG_DEBUG | LOG_EXTERNAL, "parser returned null response headers");
        else putlog((status ? LOG_ERROR : LOG_DEBUG) | LOG_EXTERNAL, "parser returned %s request headers", "INVALID");
    }
    if (read.header) {
        // The name points into read.header, which is released to the connection further down, so
        // it has to be copied now. User and profiles are handled before the exit code is looked
        // at: a program that exits with 3 still adds its profiles.
        if (read.username && trusted_identity) user_set(connection, read.username);
        for (const std::string& value : read.profile_lines) {
            putlog(LOG_DEBUG | LOG_EXTERNAL, "X-profiles: %s", value.c_str());
            external_profiles_add(connection->profiles, value);
        }
    }
    if (status != 0) return;
    if (!read.header && !read.empty_header) {
        // A header that does not parse tells nothing of where the body begins.
        if (output->size > 0) putlog(LOG_ERROR | LOG_EXTERNAL, "parser output header does not parse, output ignored");
        return;
    }
    // Ownership of the parsed header moves to the connection, hence release. A response header
    // replaces rheader, with the old one freed first; a request header replaces the request. An
    // empty header does neither and leaves only the body to apply.
    if (read.header && read.response) {
        http_header_free(connection->rheader);
        connection->rheader = read.header.release();
    } else if (read.header) {
        scan_request_replace(connection, read.header.release());
    }
    // The buffer changes only when bytes follow the header. An output of 120 bytes with an 80-byte
    // header has 40 bytes of body and replaces it; one of exactly 80 bytes leaves the buffer as it
    // was.
    if (buffer && output->size > read.header_length) {
        output->Trim(int(read.header_length));
        buffer->Swap(output);
    }
}

}  // namespace

ExternalOutput external_output_read(const char* data, size_t size) {
    ExternalOutput out;
    if (!data || size == 0) return out;
    // Tested before parsing, because an output that opens with an empty line means "body only" and
    // would otherwise look like a broken header.
    size_t empty = empty_first_line(data, size);
    if (empty) {
        out.header_length = empty;
        out.empty_header = true;
        return out;
    }
    // The parsers take a writable, terminated string, so they work on a copy. Cutting it to the
    // header length keeps body bytes out of the parse.
    std::string text(data, size);
    out.header_length = size_t(header_length(&text[0], unsigned(text.size())));
    text.resize(out.header_length);
    out.response = header_type(&text[0], unsigned(text.size())) == HDR_RESPONSE;
    out.header.reset(out.response ? http_header_parse_response(&text[0]) : http_header_parse_request(&text[0]));
    // header_length and response stay set when the parse fails; output_apply uses response to
    // choose its log message.
    if (!out.header) return out;
    for (const HTTP_HEADER& line : out.header->header_list) {
        // The first X-username wins, and later ones are passed over. The pointer refers to a
        // string inside out.header, so it is valid only as long as that header lives; the profile
        // lines are copies.
        if (!out.username && strcasecmp(line.name.c_str(), "X-username") == 0) out.username = line.value.c_str();
        else if (strcasecmp(line.name.c_str(), "X-profiles") == 0) out.profile_lines.push_back(line.value);
    }
    return out;
}

void external_profiles_add(StringList& profiles, const std::string& value) {
    StringList names(value, ',');
    // With "b" already in the list, the value "a,b,,a" adds just "a": "b" is known, the empty name
    // is skipped, and the second "a" finds the first.
    for (const std::string& name : names)
        if (!name.empty() && !profiles.has(name)) profiles.push_back(name);
}

External::External(const Item& item)
    : enabled(item.fields.at(ExternalSection::RULE_ENABLED).int_value),
      comment(item.fields.at(ExternalSection::RULE_COMMENT).text),
      ldap_profiles(item.fields.at(ExternalSection::RULE_LDAP_PROFILES).string_list),
      profiles(item.fields.at(ExternalSection::RULE_PROFILES).string_list),
      command(item.fields.at(ExternalSection::RULE_COMMAND).text),
      input_mode(item.fields.at(ExternalSection::RULE_INPUT_MODE).int_value),
      stages(item.fields.at(ExternalSection::RULE_STAGES).int_value),
      auth_program(item.fields.at(ExternalSection::RULE_AUTH_PROGRAM).int_value),
      input_headers(item.fields.at(ExternalSection::RULE_INPUT_HEADERS).int_value) {}

// The stages are compared as bits, so one shared bit is enough: a rule with stages 3 matches a
// call with 1 and a call with 2.
bool External::applies(const CONNECTION_T* connection, int stage_bits) const {
    return enabled && profile_find(connection->ldap_profiles, ldap_profiles) &&
           profile_find(connection->profiles, profiles) && (stages & stage_bits) && !command.empty();
}

ExternalSection::ExternalSection() : Section("external", 0) {
    layout_check(global_fields);
    layout_check("program", rule_fields);
    // Points at the field's own value, so a changed setting is seen without update having to copy
    // it.
    enabled = &fields[ENABLED].int_value;
    processors.Add(external_reqmod, reqmod);
    processors.Add(external_respmod, respmod);
    processors.Add(external_auth, auth);
    processors.Add(external_buffcheck, buffcheck);
}

ExternalSection::~ExternalSection() = default;

void ExternalSection::update() {
    // Cleared before the lookup, so that a configuration without "program" entries leaves no old
    // rules behind.
    rules.clear();
    if (Subsection* entries = subsection_get("program"))
        for (const Item& item : entries->items) rules.emplace_back(item);
}

int ExternalSection::check_match(CONNECTION_T* connection, int stages) const {
    std::shared_lock<Section> guard(lockable(this));
    if (!*enabled || (connection->bypass & BYPASS_EXTERNAL)) return 0;
    for (const External& rule : rules)
        if (rule.applies(connection, stages)) return 1;
    return 0;
}

int ExternalSection::process(CONNECTION_T* connection, Filebuf* buffer, int stages) const {
    // Held while the programs run as well, since rule refers into the vector that update clears.
    std::shared_lock<Section> guard(lockable(this));
    if (!*enabled || (connection->bypass & BYPASS_EXTERNAL)) return 0;
    for (const External& rule : rules) {
        // Tested afresh for each rule, so profiles added by an earlier program count in the choice
        // of the later ones.
        if (!rule.applies(connection, stages)) continue;
        bool auth_program = rule.auth_program == 1;
        // An authentication program runs only when the caller passes EXTERNAL_AUTH, and no longer
        // once one has failed on this connection. The plain request stage therefore skips it even
        // though its stage bits match.
        if (auth_program && ((connection->access_flags & ACCESS_EXTERNAL_FAILED) || !(stages & EXTERNAL_AUTH)))
            continue;
        int status = 0;
        std::unique_ptr<Filebuf> output;
        {
            // The inner block ends the input's life before the output is applied.
            Filebuf input;
            input_build(input, connection, rule, buffer);
            output.reset(external_exec(connection, rule.command.c_str(), &input, rule.input_mode, &status));
        }
        if (!output) {
            putlog(LOG_ERROR | LOG_EXTERNAL, "parser: %s exit code: %d, response: NULL", rule.command.c_str(), 0);
            continue;
        }
        output_apply(connection, buffer, output.get(), status, !(auth_program && status != 0));
        putlog(LOG_EXTERNAL, "parsed with %s", rule.command.c_str());
        if (auth_program) {
            // The flag outlasts this call and keeps further authentication programs from running
            // on the connection. The break applies to success as well: the first one that gives
            // output settles the matter, and the rules after it are not run.
            if (status != 0) connection->access_flags |= ACCESS_EXTERNAL_FAILED;
            break;
        }
    }
    return 0;
}

int external_reqmod(CONNECTION_T* connection, Filebuf* buffer) {
    if (!external_section || !connection || connection_for_interface(connection)) return 0;
    external_section->process(connection, buffer, EXTERNAL_REQUESTS);
    // process returns 0 in every case, so the result is read from the connection: a response
    // header here, such as one a program printed, makes it 1.
    return connection->rheader ? 1 : 0;
}

int external_respmod(CONNECTION_T* connection, Filebuf* buffer) {
    if (!external_section || !connection || connection_for_interface(connection)) return 0;
    external_section->process(connection, buffer, EXTERNAL_RESPONSES);
    // Returned even when no rule matched; 0 means that the section was not consulted.
    return 1;
}

// Web-interface requests are not exempt: an authentication program guards
// the interface as well.
int external_auth(CONNECTION_T* connection, Filebuf* buffer) {
    if (!external_section || !connection) return 0;
    // The bits add up to 5, so a rule stored with stage 1 (requests) matches here, while the added
    // 4 is what lets process run authentication programs.
    external_section->process(connection, buffer, EXTERNAL_REQUESTS | EXTERNAL_AUTH);
    return connection->rheader ? 1 : 0;
}

int external_buffcheck(CONNECTION_T* connection, Filebuf*) {
    if (!external_section || !connection || connection_for_interface(connection)) return 0;
    return external_section->check_match(connection, EXTERNAL_RESPONSES);
}
