// The gateway's test program: one subcommand per gateway operation. Each group of
// commands lives in its own gw_harness_<group>.cpp and registers a table at start-up.
#pragma once

struct gw_cmd {
    const char *name;
    const char *usage;  // arguments, for the usage text
    int (*run)(int argc, char **argv);  // argv[0] is the command name
};

// Registers a table of n commands (called from a static object in each group file).
struct gw_cmd_table {
    gw_cmd_table(const gw_cmd *cmds, int n);
    const gw_cmd *cmds;
    int n;
    gw_cmd_table *next;
};

// Usage error (exit status 2) with the command's usage line.
int gw_usage(const char *cmd);
