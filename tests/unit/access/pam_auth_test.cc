// The PAM check: the log texts of its results, the conversation, and, under
// the tests' own PAM stack (tests/run_with_pam.py), what auth_pam answers.
#include "pam_auth.h"
#include "settings.h"
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <security/pam_appl.h>
#include <string>

// The texts are format strings: "%d" stays in them for the caller to fill in with the code. They
// are compared byte for byte, and code 0 and codes on either side of the table give an empty text,
// not a null pointer.
TEST(PamResultMessage, ExactTextsAndNothingOutsideTheTable) {
    struct Case {
        int code;
        const char* text;
    } cases[] = {
        {0, ""},
        {1, "[pam: %d: PAM_OPEN_ERR] dlopen() failure when dynamically loading a service module"},
        {7, "[pam: %d: PAM_AUTH_ERR] Authentication failure"},
        {9, "[pam: %d: PAM_AUTHINFO_UNAVAIL] Underlying authentication service an not retrieve authentication information"},
        {10, "[pam: %d: PAM_USER_UNKNOWN] User not known to the underlying authenticaiton module"},
        {26, "[pam: %d: PAM_ABORT] Critical error (?module fail now request) "},
        {32, "[pam: %d: _PAM_RETURN_VALUES] this is the number of return values"},
        {33, ""},
        {-1, ""},
    };
    for (const Case& c : cases) EXPECT_STREQ(pam_result_message(c.code), c.text) << c.code;
}

TEST(PamResultMessage, EveryCodeOfTheTableNamesItself) {
    for (int code = 1; code <= 32; code++) {
        const std::string text = pam_result_message(code);
        EXPECT_EQ(text.rfind("[pam: %d: ", 0), 0u) << code;
        // sizeof counts the terminating zero, so the search starts at index 9, just past the "%d"
        // at 6 and 7. Another percent sign would make a printf call read an argument it was not
        // given.
        EXPECT_EQ(text.find('%', sizeof "[pam: %d"), std::string::npos) << "one format field only, code " << code;
    }
}

// True only where the answer concerns the user or the password, as with 7 (authentication failure)
// and 10 (unknown user). Success is no refusal, and neither is 9, where the service could not be
// asked; remembering that as a wrong password would outlast the outage.
TEST(PamResultRefuses, OnlyAnswersAboutThePasswordAreRemembered) {
    struct Case {
        int code;
        bool refuses;
    } cases[] = {
        {0, false}, {4, false}, {5, false},  {6, true},   {7, true},   {9, false},
        {10, true}, {11, true}, {12, true},  {13, false}, {15, false}, {32, false},
    };
    for (const Case& c : cases) EXPECT_EQ(pam_result_refuses(c.code), c.refuses) << c.code;
}

namespace {

// Passed to the conversation through an untyped pointer, so the compiler checks nothing: the order
// and types of these members have to match what auth_pam_talker reads there.
struct Talk {
    const char* user;
    const char* password;
};

}  // namespace

// The talker does not look at the kind of message: the hidden prompt, the visible one and even the
// plain information text each get the password.
TEST(AuthPamTalker, AnswersEveryPromptWithThePassword) {
    const pam_message prompt{PAM_PROMPT_ECHO_OFF, "Password: "};
    const pam_message code{PAM_PROMPT_ECHO_ON, "One-time code: "};
    const pam_message info{PAM_TEXT_INFO, "welcome"};
    const pam_message* messages[] = {&prompt, &code, &info};
    Talk talk{"alice", "s3cret"};
    pam_response* responses = nullptr;
    // ASSERT, because the loop below reads three responses and must not run on an array that was
    // never filled.
    ASSERT_EQ(auth_pam_talker(3, messages, &responses, &talk), PAM_SUCCESS);
    ASSERT_NE(responses, nullptr);
    for (int i = 0; i < 3; i++) {
        EXPECT_STREQ(responses[i].resp, "s3cret") << i;
        EXPECT_EQ(responses[i].resp_retcode, 0) << i;
        EXPECT_NE(responses[i].resp, talk.password) << "a copy, which PAM frees";
        // Each answer is its own allocation and the array is another. PAM releases both with
        // free(), and here the test takes PAM's part.
        free(responses[i].resp);
    }
    free(responses);
}

// Run by tests/run_with_pam.py, which sets up pam_wrapper with the service
// and the one user below; skipped in the ordinary run, which has no such stack.
TEST(AuthPam, AnswersOfARealStack) {
    if (!getenv("PAM_WRAPPER")) GTEST_SKIP() << "needs the test PAM stack of tests/run_with_pam.py";
    struct Case {
        const char* user;
        const char* password;
        int code;
    } cases[] = {
        {"alice", "right", PAM_SUCCESS},
        {"alice", "wrong", PAM_AUTH_ERR},
        {"alice", "", PAM_AUTH_ERR},
        {"nobody", "right", PAM_AUTH_ERR},  // pam_matrix does not tell unknown users apart
    };
    // The service name is a global array that auth_pam uses, so its bytes are saved whole and put
    // back at the end; otherwise later tests would run against the test service.
    char saved[sizeof pamfile];
    memcpy(saved, pamfile, sizeof pamfile);
    snprintf(pamfile, sizeof pamfile, "%s", "quorvanel-unit");
    for (const Case& c : cases) EXPECT_EQ(auth_pam(c.user, c.password), c.code) << c.user << ":" << c.password;
    memcpy(pamfile, saved, sizeof pamfile);
}
