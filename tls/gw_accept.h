// The accept loop of a gateway listener: a few threads wait on the listening socket, and
// the one that accepts a connection serves it itself, so a new connection never waits for
// a thread to be made and scheduled. When the last waiting thread takes a connection it
// starts another; threads beyond a few spare ones end once idle.
#pragma once
#include <atomic>

// Threads kept waiting for connections.
constexpr int GW_ACCEPT_SPARE = 4;

// Serves lfd (made non-blocking here) until stop is set (or, without a stop word, until
// the socket fails), calling serve(ctx, fd) for each accepted socket on the thread that
// accepted it; serve owns fd. busy counts connections being served. Returns once every
// thread has ended.
void gw_accept_serve(int lfd, const std::atomic<int> *stop, void (*serve)(void *ctx, int fd),
                     void *ctx, std::atomic<int> *busy);
