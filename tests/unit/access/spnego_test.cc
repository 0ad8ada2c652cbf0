// SPNEGO tokens as Negotiate clients send them: which NegTokenInit gives its
// Kerberos token to the acceptor, which are refused and how (no SPNEGO at
// all, or SPNEGO that does not qualify), and hostile lengths that must never
// be read past; then the NegTokenTarg writer read back.
#include "spnego.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Builds one DER element with the shortest length form: below 128 the length is a single byte, and
// above that a count byte comes first. 300 becomes 82 01 2c and 70000 becomes 83 01 11 70.
// Contents must stay below 2^24 bytes, as the last branch writes three length bytes and higher
// bits would be lost.
Bytes der(unsigned char tag, const Bytes& contents) {
    Bytes out{tag};
    size_t n = contents.size();
    if (n < 0x80) {
        out.push_back((unsigned char)n);
    } else if (n < 0x100) {
        out.push_back(0x81);
        out.push_back((unsigned char)n);
    } else if (n < 0x10000) {
        out.push_back(0x82);
        out.push_back((unsigned char)(n >> 8));
        out.push_back((unsigned char)n);
    } else {
        out.push_back(0x83);
        out.push_back((unsigned char)(n >> 16));
        out.push_back((unsigned char)(n >> 8));
        out.push_back((unsigned char)n);
    }
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The OID constants are complete elements, tag and length included, so they go into cat without a
// call to der. The two Kerberos OIDs differ in a single byte, and the parser must accept either.
const Bytes OID_SPNEGO{0x06, 0x06, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x02};
const Bytes OID_KRB5_MS{0x06, 0x09, 0x2a, 0x86, 0x48, 0x82, 0xf7, 0x12, 0x01, 0x02, 0x02};
const Bytes OID_KRB5{0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x02};
const Bytes OID_NTLMSSP{0x06, 0x0a, 0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02, 0x0a};
const Bytes MECH_TOKEN{0x60, 0x05, 0x06, 0x03, 0x01, 0x02, 0x03};

// Each field is wrapped twice, by its context tag and by its own type. A token of 7 bytes becomes
// a2 09 04 07 and then the token.
Bytes mech_types(std::initializer_list<Bytes> oids) { return der(0xa0, der(0x30, cat(oids))); }
Bytes mech_token(const Bytes& token) { return der(0xa2, der(0x04, token)); }
const Bytes REQ_FLAGS = der(0xa1, Bytes{0x03, 0x02, 0x00, 0x60});

// The whole initial token around a NegTokenInit's fields.
Bytes neg_token_init(const Bytes& fields) { return der(0x60, cat({OID_SPNEGO, der(0xa0, der(0x30, fields))})); }

struct Case {
    const char* what;
    Bytes token;
    int result;
    Bytes mech;  // expected mechToken when result is 0
};

TEST(SpnegoParse, NegTokenInitTable) {
    const Bytes big_token(300, 0x5a);
    const Bytes ntlm{'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 1, 0, 0, 0};
    // Lengths that claim more than the bytes hold, at every level.
    Bytes outer_long = neg_token_init(cat({mech_types({OID_KRB5}), mech_token(MECH_TOKEN)}));
    // The good token is 40 bytes, so its outer length is 38 in one byte. Raised to 39, it claims
    // one byte more than there is.
    outer_long[1] += 1;
    Bytes inner_long = neg_token_init(cat({mech_types({OID_KRB5}), mech_token(MECH_TOKEN)}));
    // The token's 7 bytes end the buffer, so the byte just before them is their length. It now
    // claims 11 while the outer length stays right, which is why this counts as bad encoding and
    // not as missing framing.
    inner_long[inner_long.size() - MECH_TOKEN.size() - 1] += 4;  // the OCTET STRING's length
    Bytes list_long = neg_token_init(cat({mech_types({OID_KRB5}), mech_token(MECH_TOKEN)}));
    // The index skips the outer tag and length, the OID, three nested headers and the SEQUENCE's
    // own tag, which is byte 17. A length of 127 there overruns a parent holding 11 bytes.
    list_long[OID_SPNEGO.size() + 9] = 0x7f;  // the mechTypes SEQUENCE's length
    const Bytes whole = neg_token_init(cat({mech_types({OID_KRB5_MS}), mech_token(MECH_TOKEN)}));
    const Bytes cut(whole.begin(), whole.end() - 3);
    // A length this large would wrap if it were added to a 32-bit offset, and could then pass a
    // check against the end.
    const Bytes huge_length{0x60, 0x84, 0xff, 0xff, 0xff, 0xff, 0x06};
    const Bytes five_length_bytes{0x60, 0x85, 0x00, 0x00, 0x00, 0x00, 0x05, 0x06};
    const Bytes indefinite{0x60, 0x80, 0x06, 0x06, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x02, 0x00, 0x00};
    // The outer frame is valid here, but the mechanism named first is Kerberos itself, so this is
    // refused as not SPNEGO instead of not framed.
    const Bytes bare_kerberos = der(0x60, cat({OID_KRB5, Bytes{0x01, 0x00, 0x6e, 0x00}}));
    const Bytes neg_token_resp = der(0x60, cat({OID_SPNEGO, der(0xa1, der(0x30, Bytes{}))}));

    const Case cases[] = {
        {"Microsoft Kerberos OID first", whole, SPNEGO_OK, MECH_TOKEN},
        {"standard Kerberos OID first",
         neg_token_init(cat({mech_types({OID_KRB5, OID_NTLMSSP}), mech_token(MECH_TOKEN)})), SPNEGO_OK, MECH_TOKEN},
        {"mechListMIC after the token is fine",
         neg_token_init(cat({mech_types({OID_KRB5}), mech_token(MECH_TOKEN), der(0xa3, der(0x04, Bytes{1}))})),
         SPNEGO_OK, MECH_TOKEN},
        {"long-form lengths", neg_token_init(cat({mech_types({OID_KRB5}), mech_token(big_token)})), SPNEGO_OK,
         big_token},
        {"NTLMSSP first",
         neg_token_init(cat({mech_types({OID_NTLMSSP, OID_KRB5}), mech_token(MECH_TOKEN)})),
         SPNEGO_NOT_KERBEROS,
         {}},
        {"reqFlags present",
         neg_token_init(cat({mech_types({OID_KRB5}), REQ_FLAGS, mech_token(MECH_TOKEN)})),
         SPNEGO_REQ_FLAGS,
         {}},
        {"no mechToken", neg_token_init(mech_types({OID_KRB5})), SPNEGO_NO_MECH_TOKEN, {}},
        {"no mechTypes", neg_token_init(mech_token(MECH_TOKEN)), SPNEGO_NO_MECH_TYPES, {}},
        {"empty mechTypes", neg_token_init(cat({mech_types({}), mech_token(MECH_TOKEN)})), SPNEGO_NO_MECH_TYPES, {}},
        {"NegTokenResp instead", neg_token_resp, SPNEGO_NOT_INIT, {}},
        {"bare Kerberos token", bare_kerberos, SPNEGO_NOT_SPNEGO, {}},
        {"raw NTLM message", ntlm, SPNEGO_NOT_FRAMED, {}},
        {"empty", {}, SPNEGO_NOT_FRAMED, {}},
        {"one byte", {0x60}, SPNEGO_NOT_FRAMED, {}},
        {"outer length past the end", outer_long, SPNEGO_NOT_FRAMED, {}},
        {"truncated token", cut, SPNEGO_NOT_FRAMED, {}},
        {"length of four 0xff bytes", huge_length, SPNEGO_NOT_FRAMED, {}},
        {"five length bytes", five_length_bytes, SPNEGO_NOT_FRAMED, {}},
        {"indefinite length", indefinite, SPNEGO_NOT_FRAMED, {}},
        {"nested OCTET STRING past its parent", inner_long, SPNEGO_BAD_ENCODING, {}},
        {"nested mechTypes past its parent", list_long, SPNEGO_BAD_ENCODING, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A copy of exactly the token's size, so that a read past it is
        // caught by the sanitizer build.
        Bytes exact(c.token);
        // The marker byte shows that a refusal empties the output: the refused cases expect no
        // bytes, so a parser that left mech untouched would fail.
        Bytes mech{0xee};
        int result = parseNegTokenInit(exact.empty() ? nullptr : exact.data(), exact.size(), mech);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(mech, c.mech);
        // Results from 101 to 199 mean that the input is no SPNEGO at all; other refusals lie
        // outside that range. A new result code must be numbered on the right side of it.
        bool no_spnego = result >= 101 && result <= 199;
        EXPECT_EQ(no_spnego, c.result >= 101 && c.result <= 199);
    }
}

// The outer length still claims 38 bytes in each cut, so no prefix can pass as complete. The
// prefix is copied into a vector of its own, so that a read past the cut leaves the buffer instead
// of finding the rest of the token.
TEST(SpnegoParse, EveryPrefixOfAGoodTokenIsRefusedWithoutReadingPast) {
    const Bytes whole = neg_token_init(cat({mech_types({OID_KRB5}), mech_token(MECH_TOKEN)}));
    for (size_t n = 0; n < whole.size(); ++n) {
        Bytes prefix(whole.begin(), whole.begin() + n);
        Bytes mech;
        EXPECT_NE(parseNegTokenInit(prefix.data(), prefix.size(), mech), SPNEGO_OK) << n;
        EXPECT_TRUE(mech.empty());
    }
}

// The writer's token read back field by field, as a client's SPNEGO layer reads it.
TEST(SpnegoTarg, RoundTrip) {
    // The sizes sit on both sides of each change in length form. The wrappers change at other
    // points than the token: 127 bytes still take a short length, but with their header they make
    // 129, so the enclosing tag already needs the long form.
    for (size_t size : {size_t(0), size_t(1), size_t(127), size_t(128), size_t(255), size_t(256), size_t(70000)}) {
        SCOPED_TRACE(size);
        Bytes token(size);
        for (size_t i = 0; i < size; ++i) token[i] = (unsigned char)(i * 7);
        Bytes answer;
        ASSERT_EQ(makeNegTokenTarg(token.data(), token.size(), answer), 0);
        // The expected answer is built with the test's own encoder, so an error in the writer's
        // lengths can't cancel out. The fields are the accepted state, the mechanism and the
        // token; the mechanism is the Microsoft OID in each answer.
        Bytes expected = der(
            0xa1,
            der(0x30, cat({der(0xa0, Bytes{0x0a, 0x01, 0x00}), der(0xa1, OID_KRB5_MS), der(0xa2, der(0x04, token))})));
        EXPECT_EQ(answer, expected);
        // The responseToken sits at the end, whatever its length form.
        ASSERT_GE(answer.size(), size);
        EXPECT_TRUE(std::equal(token.begin(), token.end(), answer.end() - (long)size));
        // The reader does not take an answer for a client's first token.
        Bytes mech;
        // An answer starts with tag a1, not the 60 that frames a client's first token.
        EXPECT_NE(parseNegTokenInit(answer.data(), answer.size(), mech), SPNEGO_OK);
    }
}

// A null token is refused when its size is not 0, whereas the empty token in the round trip is
// encoded. The answer starts with one byte to show that a refusal clears it.
TEST(SpnegoTarg, RefusesWhatCannotBeEncoded) {
    Bytes answer{1};
    EXPECT_NE(makeNegTokenTarg(nullptr, 4, answer), 0);
    EXPECT_TRUE(answer.empty());
}

}  // namespace
