// SPNEGO tokens: a small DER reader over a bounded span, the NegTokenInit
// walk on top of it, and the NegTokenTarg writer.
#include "spnego.h"
#include <cstdint>
#include <cstring>

namespace {

// OIDs as they are encoded, tag and length included.
const unsigned char OID_SPNEGO[] = {0x06, 0x06, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x02};
const unsigned char OID_KRB5_MS[] = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x82, 0xf7, 0x12, 0x01, 0x02, 0x02};
const unsigned char OID_KRB5[] = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x02};

// Tags used.
constexpr unsigned char TAG_APPLICATION_0 = 0x60;
constexpr unsigned char TAG_SEQUENCE = 0x30;
constexpr unsigned char TAG_OCTET_STRING = 0x04;
constexpr unsigned char TAG_ENUMERATED = 0x0a;
constexpr unsigned char TAG_CONTEXT_0 = 0xa0;
constexpr unsigned char TAG_CONTEXT_1 = 0xa1;
constexpr unsigned char TAG_CONTEXT_2 = 0xa2;

// A length needs at most four bytes; anything longer cannot fit in memory
// anyway, and DER forbids the indefinite form.
constexpr unsigned LENGTH_BYTES_MAX = 4;

// One DER element: its tag and the span of its contents.
struct DerElement {
    unsigned char tag = 0;
    const unsigned char* data = nullptr;
    size_t length = 0;
};

// Reads elements one after another from a span; never past its end.
class DerReader {
public:
    DerReader(const unsigned char* data, size_t length) : at(data), left(length) {}
    bool empty() const { return left == 0; }

    // The next element, or false when the span holds no whole one.
    bool next(DerElement& element) {
        if (left < 2) return false;
        element.tag = at[0];
        size_t header = 2;
        size_t length = at[1];
        if (length & 0x80) {
            unsigned count = length & 0x7f;
            if (count == 0 || count > LENGTH_BYTES_MAX || left < 2 + count) return false;
            length = 0;
            for (unsigned i = 0; i < count; ++i) length = (length << 8) | at[2 + i];
            header += count;
        }
        if (length > left - header) return false;
        element.data = at + header;
        element.length = length;
        at += header + length;
        left -= header + length;
        return true;
    }

    // The next element, which must carry the tag.
    bool next(unsigned char tag, DerElement& element) { return next(element) && element.tag == tag; }

private:
    const unsigned char* at;
    size_t left;
};

// The element as it was encoded, for comparing whole OIDs.
bool oid_equals(const DerElement& oid, const unsigned char* encoded, size_t size) {
    return oid.tag == 0x06 && oid.length + 2 == size && memcmp(oid.data, encoded + 2, oid.length) == 0;
}

bool oid_is_kerberos(const DerElement& oid) {
    return oid_equals(oid, OID_KRB5_MS, sizeof OID_KRB5_MS) || oid_equals(oid, OID_KRB5, sizeof OID_KRB5);
}

// The fields of a NegTokenInit sequence that decide whether it qualifies.
int negtokeninit_read(const DerElement& sequence, std::vector<unsigned char>& mech_token) {
    DerReader fields(sequence.data, sequence.length);
    bool kerberos_first = false;
    bool have_mech_types = false;
    bool have_token = false;
    DerElement field;
    while (!fields.empty()) {
        if (!fields.next(field)) return SPNEGO_BAD_ENCODING;
        DerReader inner(field.data, field.length);
        DerElement value;
        if (field.tag == TAG_CONTEXT_0) {
            DerElement list;
            if (!inner.next(TAG_SEQUENCE, list)) return SPNEGO_BAD_ENCODING;
            DerReader oids(list.data, list.length);
            DerElement first;
            if (oids.empty()) return SPNEGO_NO_MECH_TYPES;
            if (!oids.next(first)) return SPNEGO_BAD_ENCODING;
            have_mech_types = true;
            kerberos_first = oid_is_kerberos(first);
        } else if (field.tag == TAG_CONTEXT_1) {
            return SPNEGO_REQ_FLAGS;
        } else if (field.tag == TAG_CONTEXT_2) {
            if (!inner.next(TAG_OCTET_STRING, value)) return SPNEGO_BAD_ENCODING;
            mech_token.assign(value.data, value.data + value.length);
            have_token = true;
        }
        // mechListMIC and anything newer are not needed to accept.
    }
    if (!have_mech_types) return SPNEGO_NO_MECH_TYPES;
    if (!kerberos_first) return SPNEGO_NOT_KERBEROS;
    if (!have_token) return SPNEGO_NO_MECH_TOKEN;
    return SPNEGO_OK;
}

// DER length bytes for a length.
void length_put(std::vector<unsigned char>& out, size_t length) {
    if (length < 0x80) {
        out.push_back((unsigned char)length);
        return;
    }
    unsigned count = 0;
    for (size_t rest = length; rest; rest >>= 8) ++count;
    out.push_back((unsigned char)(0x80 | count));
    for (unsigned i = count; i-- > 0;) out.push_back((unsigned char)(length >> (8 * i)));
}

// An element around contents already encoded.
std::vector<unsigned char> element(unsigned char tag, const std::vector<unsigned char>& contents) {
    std::vector<unsigned char> out{tag};
    length_put(out, contents.size());
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

void append(std::vector<unsigned char>& out, const std::vector<unsigned char>& more) {
    out.insert(out.end(), more.begin(), more.end());
}

// Tokens beyond this are no Kerberos answer; it also keeps every length
// within what the reader above reads back.
constexpr size_t TARG_TOKEN_MAX = 0xffffff;

}  // namespace

int parseNegTokenInit(const unsigned char* token, size_t length, std::vector<unsigned char>& mech_token) {
    mech_token.clear();
    if (!token) return SPNEGO_NOT_FRAMED;
    DerReader whole(token, length);
    DerElement framing;
    if (!whole.next(TAG_APPLICATION_0, framing)) return SPNEGO_NOT_FRAMED;
    DerReader framed(framing.data, framing.length);
    DerElement mechanism;
    if (!framed.next(mechanism) || !oid_equals(mechanism, OID_SPNEGO, sizeof OID_SPNEGO)) return SPNEGO_NOT_SPNEGO;
    DerElement choice;
    if (!framed.next(choice)) return SPNEGO_BAD_ENCODING;
    if (choice.tag != TAG_CONTEXT_0) return SPNEGO_NOT_INIT;
    DerReader inner(choice.data, choice.length);
    DerElement sequence;
    if (!inner.next(TAG_SEQUENCE, sequence)) return SPNEGO_BAD_ENCODING;
    int result = negtokeninit_read(sequence, mech_token);
    if (result != SPNEGO_OK) mech_token.clear();
    return result;
}

int makeNegTokenTarg(const unsigned char* token, size_t length, std::vector<unsigned char>& answer) {
    answer.clear();
    if ((!token && length) || length > TARG_TOKEN_MAX) return 1;
    const std::vector<unsigned char> accept_completed{TAG_ENUMERATED, 0x01, 0x00};
    std::vector<unsigned char> fields = element(TAG_CONTEXT_0, accept_completed);
    append(fields, element(TAG_CONTEXT_1, std::vector<unsigned char>(OID_KRB5_MS, OID_KRB5_MS + sizeof OID_KRB5_MS)));
    append(fields,
           element(TAG_CONTEXT_2, element(TAG_OCTET_STRING, token ? std::vector<unsigned char>(token, token + length)
                                                                  : std::vector<unsigned char>())));
    answer = element(TAG_CONTEXT_1, element(TAG_SEQUENCE, fields));
    return 0;
}
