// Access rules: which rule applies to a client, its permissions, bypass bits,
// profiles and statistics, and user authentication.
#ifndef QUORVANEL_ACCESS_H
#define QUORVANEL_ACCESS_H

struct CONNECTION_T;
class Filebuf;

// Processor of stage auth: chooses the access rule, authenticates and sets
// permissions, bypass, profiles, user and statistics on the connection; 1
// when it prepared an answer (challenge, refusal) in rheader and body.
//
// Until the access section exists it acts as that section's built-in default
// rule does when no rule is configured: permissions -1 (every bit), bypass 0,
// result 0. Defined once CONNECTION_T has those members.
int access_auth(CONNECTION_T* connection, Filebuf* body);

#endif
