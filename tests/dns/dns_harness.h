// dns_harness: the DNS plane's test program. Each command is one entry of the table in
// main_dns_harness.cpp; groups of commands live in dns_harness_<group>.cpp.
#pragma once
#include "dns/zs.h"

// The owner oracle a command runs over: a test file with its tip, or a chain db.
struct dh_oracle {
    zs_view *view = nullptr;
    dns_chain *chain = nullptr;
    zs_oracle oracle{};
    ~dh_oracle() {
        zs_view_close(view);
        dns_chain_close(chain);
    }
};

// Takes "--test FILE:TIP" or "--chain DB" at argv[*i] (advancing *i past it).
// 1 opened, 0 could not open (message printed), -1 not such an option or malformed.
int dh_oracle_arg(int argc, char **argv, int *i, dh_oracle *out);

// Command entries: argv[0] is the command name; exit status 0 ok, 1 failure, 2 usage.
int dh_admit(int argc, char **argv);
int dh_serve(int argc, char **argv);    // dns_harness_server.cpp
int dh_publish(int argc, char **argv);  // dns_harness_server.cpp
int dh_digest(int argc, char **argv);   // dns_harness_server.cpp
int dh_node(int argc, char **argv);     // dns_harness_node.cpp
