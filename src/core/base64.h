// Base64 (standard alphabet, "=" padding): whole buffers, for Basic
// credentials, NTLM messages and the ICAP user header, and single groups.
#ifndef QUORVANEL_BASE64_H
#define QUORVANEL_BASE64_H

// Writes the Base64 text of length bytes and a NUL; out holds
// 4 * ceil(length / 3) + 1 bytes.
void to64frombits(char* out, const void* in, int length);
// Decodes Base64 text into out (3 bytes per 4 characters, no NUL); returns
// the byte count or -1 for text that does not decode.
int from64tobits(char* out, const char* in);

// One Base64 group: count (1 to 3) bytes of in to 4 characters (no NUL).
void encodeblock(const unsigned char* in, char* out, int count);
// Four 6-bit values to three bytes.
void decodeblock(const unsigned char* in, unsigned char* out);
// The 6-bit value of an alphabet character; -1 for any other character.
int base64_value(char c);

#endif
