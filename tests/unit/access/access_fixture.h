// The access section built from the shipped description and loaded from
// rule texts, with one client connection to check.
#ifndef QUORVANEL_TEST_ACCESS_FIXTURE_H
#define QUORVANEL_TEST_ACCESS_FIXTURE_H
#include "access.h"
#include "access_section.h"
#include "connection.h"
#include "filebuf.h"
#include "global.h"
#include "header.h"
#include "processors.h"
#include "settings.h"
#include "shipped_description.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

// One rule entry; the switches not named are on (enabled) and off (log),
// the other fields not named are empty or 0. The first element of a name counts.
inline std::string access_entry(const std::string& list, const std::string& fields) {
    return "<" + list + ">" + fields + "<enabled>true</enabled><log>false</log></" + list + ">";
}

class AccessFixture : public ::testing::Test {
protected:
    std::unique_ptr<AccessSection> section;
    CONNECTION_T* connection = nullptr;
    char saved_forwarders[sizeof trusted_forwarders];

    void SetUp() override {
        global_create();
        memcpy(saved_forwarders, trusted_forwarders, sizeof trusted_forwarders);
        shipped_description();
        section = std::make_unique<AccessSection>();
        access_section = section.get();
        connection = connection_new();
        connection->client_ip = strdup("10.0.0.7");
        connection->interface_ip = strdup("127.0.0.1");
        connection->listen_port = 3128;
        connection->header = header_new();
        connection->header->request_kind = HDR_ABSOLUTE;
        connection->body = new Filebuf();
    }
    void TearDown() override {
        http_header_free(connection->header);
        http_header_free(connection->rheader);
        delete connection->body;
        connection_free(connection);
        access_section = nullptr;
        section.reset();
        processors.Remove(access_auth);
        sectionxml = nullptr;
        memcpy(trusted_forwarders, saved_forwarders, sizeof trusted_forwarders);
    }
    // Loads the section from its global fields and rule entries.
    void configure(int policy, const std::string& entries, bool ntlm = false) {
        auto config = document_from("<quorvanel><access><policy>" + std::to_string(policy) + "</policy><ntlm>" +
                                    (ntlm ? "true" : "false") + "</ntlm>" + entries + "</access></quorvanel>");
        ASSERT_EQ(section->load(config.get(), 1), 1);
    }
    // The section again, made after the trusted forwarders are set.
    void rebuild_with_forwarders(const char* forwarders) {
        setting_set(trusted_forwarders, sizeof trusted_forwarders, forwarders);
        access_section = nullptr;
        section.reset();
        section = std::make_unique<AccessSection>();
        access_section = section.get();
    }
    std::string user_text() const { return connection->user ? connection->user : ""; }
    bool pending() const { return (connection->access_flags & ACCESS_AUTH_PENDING) != 0; }
};

#endif
