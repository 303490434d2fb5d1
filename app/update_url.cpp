// The release page that the status bar's release notice opens (the build setting the
// release check reads; empty when the check is off).
#include "app/update.h"

#ifndef VEXONET_RELEASE_URL
#define VEXONET_RELEASE_URL ""
#endif

const char *update_release_url() { return VEXONET_RELEASE_URL; }
