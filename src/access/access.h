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
// rule does when no rule is configured: every permission bit, no bypass bit
// (then the "bypass" URL command applies), result 0.
int access_auth(CONNECTION_T* connection, Filebuf* body);

// Registers access_auth at stage auth. Called once during start-up, before
// the first connection, in the place where the access section is created.
void access_register();

#endif
