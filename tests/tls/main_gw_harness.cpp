// gw_harness <command> [args...]: runs one gateway operation for the tests. Files go to
// the platform's data directory (normally $HOME/.vexonet), as the gateway sets it; the
// label is "vexo".
#include <signal.h>

#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "tls/gw_harness.h"
#include "tls/ca.h"

static gw_cmd_table *g_tables = nullptr;

gw_cmd_table::gw_cmd_table(const gw_cmd *c, int count) : cmds(c), n(count), next(g_tables) {
    g_tables = this;
}

static void usage_all() {
    fprintf(stderr, "usage: gw_harness <command> [args]\n");
    for (gw_cmd_table *t = g_tables; t; t = t->next)
        for (int i = 0; i < t->n; i++) fprintf(stderr, "  %s %s\n", t->cmds[i].name, t->cmds[i].usage);
}

int gw_usage(const char *cmd) {
    for (gw_cmd_table *t = g_tables; t; t = t->next)
        for (int i = 0; i < t->n; i++)
            if (strcmp(t->cmds[i].name, cmd) == 0) {
                fprintf(stderr, "usage: gw_harness %s %s\n", cmd, t->cmds[i].usage);
                return 2;
            }
    usage_all();
    return 2;
}

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    ca_set_tld("vexo");
    char dir[600];
    ca_set_dir(platform_data_dir(dir, sizeof dir));
    if (argc < 2) {
        usage_all();
        return 2;
    }
    for (gw_cmd_table *t = g_tables; t; t = t->next)
        for (int i = 0; i < t->n; i++)
            if (strcmp(t->cmds[i].name, argv[1]) == 0) return t->cmds[i].run(argc - 1, argv + 1);
    usage_all();
    return 2;
}
