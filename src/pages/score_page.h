// The page of the "score" URL command: the keyword score of a buffered
// response, shown instead of the response.
#ifndef QUORVANEL_SCORE_PAGE_H
#define QUORVANEL_SCORE_PAGE_H

struct CONNECTION_T;

// Answers the request with the page; the caller ends the request.
void score_show(CONNECTION_T* connection, int score);

#endif
