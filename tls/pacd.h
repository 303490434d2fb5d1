// The PAC front door on 127.0.0.1:8444: serves the proxy auto-configuration file,
// splices CONNECT requests for .vexo hosts to the TLS proxy and redirects plain-HTTP
// requests for them to HTTPS.
#pragma once
#include <atomic>
#include <cstddef>

extern const char PAC_BODY[];  // 128 bytes
constexpr size_t PAC_BODY_LEN = 128;
constexpr int PAC_HEAD_MAX = 8191;
constexpr int PAC_HEAD_MS = 5000;   // the whole head must arrive within this time
constexpr int PAC_TARGET_MAX = 299;

void *pacd_main(void *);
// One connection, on the thread that accepted it (gw_accept.h).
void *pac_conn_main(void *arg);
int suffix_is(const char *host);
void splice_raw(int a, int b);

// The door's accept loop over any listening socket, splicing to 127.0.0.1:proxy_port;
// returns once stop is set and every connection has ended. pacd_main runs it with the
// gateway's socket, port 8443 and stop word.
void pacd_serve(int lfd, int proxy_port, const std::atomic<int> *stop);
// Connections being served (waiting for a slot, reading a head or splicing).
int pacd_live();
// Sets the door's live-connection bound (tests); 0 restores the default (gw_slots.h).
void pacd_set_max_live(int n);
