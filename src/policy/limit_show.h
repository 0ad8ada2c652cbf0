// The "limits" URL command's page: the download allowance and upload limit
// the limit check left on the request.
#ifndef QUORVANEL_LIMIT_SHOW_H
#define QUORVANEL_LIMIT_SHOW_H
#include <cstdint>
#include <string>

struct CONNECTION_T;

// An allowance as the page writes it; unlimited (-1) shows as the largest
// 32-bit size, "4.0 GB", and a real allowance as its own 64-bit value.
std::string limit_size_text(int64_t allowance);

// Answers the request with the page; the caller ends the request.
void limits_show(CONNECTION_T* connection);

#endif
