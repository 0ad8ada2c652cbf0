// Request counting: each event goes to the global statistics object and,
// where the request's access rule has one, to the rule's object as well.
#ifndef QUORVANEL_STATCOUNT_H
#define QUORVANEL_STATCOUNT_H

struct CONNECTION_T;

void statincr_cachehit(CONNECTION_T* connection);
void statincr_cachemiss(CONNECTION_T* connection);
void statdecr_cachehit(CONNECTION_T* connection);
void statincr_cacherefreshhit(CONNECTION_T* connection);
void statincr_cacherefreshmiss(CONNECTION_T* connection);
void statincr_httprequests(CONNECTION_T* connection);
void statincr_connectrequests(CONNECTION_T* connection);
void statincr_ftprequests(CONNECTION_T* connection);
// On-demand counters: the request's host, the response's content type
// without parameters, the client's address (global object only).
void statincr_hosts(CONNECTION_T* connection);
void statincr_mimes(CONNECTION_T* connection);
void statincr_ipaddresses(CONNECTION_T* connection);

#endif
