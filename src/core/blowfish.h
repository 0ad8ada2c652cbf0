// Blowfish block cipher with a small cache of key schedules, and the text
// encoding (12 characters per 8-byte block) behind the web-interface login
// cookie.
#ifndef QUORVANEL_BLOWFISH_H
#define QUORVANEL_BLOWFISH_H
#include <cstdint>

// Selects the schedule of this key, computing it into a free cache slot, or
// into slot `replace` when all are taken. 0 on success, -1 when the key is
// empty or memory runs out. Callers other than blowfish_encrypt must
// serialise their init/encipher sequence themselves.
int blowfish_init(const unsigned char* key, int length, int replace);
// Encrypts one block in place with the selected schedule.
void blowfish_encipher(uint32_t* left, uint32_t* right);
// New heap text (free with free): text encrypted under key, 12 characters per
// started 8-byte block; NULL when memory runs out or the key is empty.
char* blowfish_encrypt(const char* key, const char* text);

#endif
