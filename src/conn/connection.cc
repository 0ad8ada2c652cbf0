// Creation and release of the connection record.
#include "connection.h"
#include "atom.h"
#include "client_admission.h"
#include "filebuf.h"
#include "header.h"
#include "global.h"
#include "log.h"
#include "performance_log.h"
#include "serverpool.h"
#include "socket.h"
#include "stats.h"
#include "statcount.h"
#include "threads.h"
#include <cstdlib>
#include <mutex>

namespace {

// Taking the pointer by reference lets the record's own field be nulled, so a second call does
// nothing. A field never set needs no check, as free accepts null.
void free_text(char*& text) {
    free(text);
    text = nullptr;
}

// Drops the connection's reference to its access rule's statistics; the
// last holder destroys them.
void stats_release(Stats*& stats) {
    if (!stats) return;
    // The lock spans both the count drop and the delete, so no other holder of atomlock can come
    // between them.
    std::lock_guard<std::mutex> guard(atomlock);
    if (stats->Delete()) delete stats;
    stats = nullptr;
}

}  // namespace

CONNECTION_T* connection_new() {
    auto* connection = new CONNECTION_T();
    // The record gives this array no initializer, unlike its scalar fields, so the -1 entries
    // exist only in records made here.
    for (int& score : connection->category_scores) score = -1;
    return connection;
}

void connection_free(CONNECTION_T* connection) {
    if (!connection) return;
    // Server connections kept privately for this client serve nobody else.
    if (global && global->serverpool) global->serverpool->CloseMyTunnel(connection->pool_owner);
    connection->profiles.clear();
    connection->ldap_profiles.clear();
    // The list holds the fields' addresses, so free_text nulls the fields themselves. A new owned
    // char* field must be added here or it leaks. The sockets, headers and body are not released
    // by this function.
    for (char** text : {&connection->client_ip, &connection->interface_ip, &connection->user,
                        &connection->auth_user, &connection->auth_challenge, &connection->forward_host,
                        &connection->forward_user, &connection->forward_password, &connection->forward_domain,
                        &connection->proxy_authorization, &connection->ldap_dn})
        free_text(*text);
    stats_release(connection->atom);
    delete connection;
}

void net_close(CONNECTION_T* connection) {
    if (performance_log) performance_log->set_connections_closed(1);
    if (!connection) return;
    putlog(LOG_NETWORK, "%s disconnected after making %d requests",
           connection->client_ip ? connection->client_ip : "-", connection->requests);
    // Must run before the client socket is deleted. The first test is true only with a client
    // present, which makes the dereference valid.
    if (connection_input_unread(connection) && !(connection->flags & CONN_CLIENT_GONE)) connection->client->Linger();
    delete connection->client;
    connection->client = nullptr;
    // Read before connection_free, which destroys the record holding the flag.
    if (connection->admitted) client_admission_release();
    connection_free(connection);
}

void connection_input_left_unread(CONNECTION_T* connection) {
    connection->input_unread = true;
    connection->keepalive = 0;
}

bool connection_input_unread(const CONNECTION_T* connection) {
    // Without a client socket the answer is false even if input_unread is set.
    return connection->client && (connection->input_unread || connection->client->input_broken);
}

void connection_write_timeouts_apply(CONNECTION_T* connection) {
    if (!connection) return;
    for (Socket* socket : {connection->client, connection->server})
        if (socket) socket->Set_write_timeout(connection->timeout);
}

const char* connection_client_name(const CONNECTION_T* connection) {
    return connection->client_ip ? connection->client_ip : "-";
}

int connection_watch_fd(const CONNECTION_T* connection) {
    if (!connection || !connection->client || connection->client->closed) return -1;
    return connection->client->fd;
}

const char* client_accept_encoding(CONNECTION_T* connection) {
    if (!connection) return nullptr;
    auto sent = connection->variables.find("CLIENT[accept-encoding]");
    // A recorded value wins even when empty: with "" here and "gzip" in the request header, the
    // result is null, not "gzip". The returned pointer belongs to the map entry and lasts only as
    // long as it.
    if (sent != connection->variables.end()) return sent->second.empty() ? nullptr : sent->second.c_str();
    return connection->header ? connection->header->accept_encoding : nullptr;
}

// Hand-over of a connection between the accept loop, workers and the pool.
unsigned int handover_client_id(const CONNECTION_T* connection) { return connection->client_id; }

void handover_set_slot(CONNECTION_T* connection, int slot) { connection->thread_slot = slot; }

void handover_refuse(CONNECTION_T* connection) {
    // Turned away for want of a worker, the client is told to come back as
    // one refused for want of descriptors is; the accept loop never waits.
    if (connection->client) {
        client_busy_answer(connection->client->fd);
        connection->client->closed = true;
    }
    // Frees the record too, so the caller must not touch the connection afterwards.
    net_close(connection);
}

// Takes the id rather than the record, so it can be called after the connection has been freed.
void handover_counted(unsigned int client_id) {
    if (performance_log) performance_log->set_connections_handled(client_id);
}

// Unlike connection_client_name, this may return null. The text belongs to the record and goes
// with it.
const char* handover_peer(const CONNECTION_T* connection) { return connection->client_ip; }
